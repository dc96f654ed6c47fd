// MessageCodec.h: turns the messages of docs/protocol.md into values and back.
//
// The one include for code that speaks the protocol: the messages as values
// (WireMessages.h), their decoding (MessageDecoder.h) and encoding
// (MessageEncoder.h), the key and character rules (TextRules.h), and the kind
// names and double text (ValueText.h). All are pure functions any thread may
// call.
#pragma once

#include "net/MessageDecoder.h"
#include "net/MessageEncoder.h"
#include "net/TextRules.h"
#include "net/ValueText.h"
#include "net/WireMessages.h"
