// mcap_test.cpp: the MCAP writer's files read back, and broken files refused
// with a reason instead of read past their end.
#include "Mcap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace {

using namespace zelto::cli;

// What a writer puts in a file, via a pipe-less temporary file.
std::string Written(const std::function<void(mcap::Writer&)>& fill) {
  // The writer works on the bare descriptor, past stdio's buffer. Nothing is ever written through
  // f itself, so the two views of the file cannot get out of step. The temporary file vanishes at
  // fclose.
  FILE* f = std::tmpfile();
  mcap::Writer w(fileno(f));
  EXPECT_TRUE(w.Start("test"));
  fill(w);
  EXPECT_TRUE(w.Finish());
  std::string bytes;
  // Writer and reader share one file offset, which stands at the end after Finish. Without the
  // rewind the loop below would read nothing.
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

std::string TwoMessages() {
  // An ASSERT in here leaves only the lambda, so Written still finishes and closes the file.
  return Written([](mcap::Writer& w) {
    auto a = w.Channel("/a", "json", "s", "jsonschema", "{}");
    auto b = w.Channel("/b", "json", "s", "jsonschema", "{}");
    ASSERT_TRUE(a && b);
    // Registering the same topic and schema again must give back the first channel's id, not a
    // second channel.
    EXPECT_EQ(w.Channel("/a", "json", "s", "jsonschema", "{}"), a);
    EXPECT_TRUE(w.Message(*a, 10, R"({"value":1.0})"));
    EXPECT_TRUE(w.Message(*b, 20, R"({"value":true})"));
  });
}

TEST(McapTest, CrcIsZlibs) {
  // 0xCBF43926 is the published check value of CRC-32 over these nine digits.
  EXPECT_EQ(mcap::Crc32("123456789"), 0xCBF43926u);
  // The same digits in two pieces: the CRC of the first is passed as the start for the second, and
  // must end at the same value.
  EXPECT_EQ(mcap::Crc32("56789", mcap::Crc32("1234")), 0xCBF43926u);
}

TEST(McapTest, WrittenMessagesReadBackInOrder) {
  std::string error;
  auto messages = mcap::Read(TwoMessages(), &error);
  ASSERT_TRUE(messages) << error;
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].topic, "/a");
  EXPECT_EQ((*messages)[0].logTimeNs, 10u);
  EXPECT_EQ((*messages)[0].data, R"({"value":1.0})");
  EXPECT_EQ((*messages)[0].schemaEncoding, "jsonschema");
  EXPECT_EQ((*messages)[1].topic, "/b");
  EXPECT_EQ((*messages)[1].messageEncoding, "json");
}

TEST(McapTest, ManyChunksReadBack) {
  const std::string payload(1000, 'x');
  const std::string file = Written([&](mcap::Writer& w) {
    auto c = w.Channel("/c", "json", "s", "jsonschema", "{}");
    // 500 payloads of 1000 bytes make half a megabyte of message data. The log times simply count
    // up from 0.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(w.Message(*c, static_cast<uint64_t>(i), payload));
  });
  std::string error;
  auto messages = mcap::Read(file, &error);
  ASSERT_TRUE(messages) << error;
  EXPECT_EQ(messages->size(), 500u);
}

TEST(McapTest, BrokenFilesAreRefusedWithAReason) {
  const std::string good = TwoMessages();
  // Where the first chunk's records begin: after magic, header and the
  // chunk's own fields.
  const size_t header = 8 + 9 + 4 + 0 + 4 + 4;
  // From the chunk's start: opcode and length (9), start time, end time and uncompressed size (8
  // each), CRC (4), the empty compression name's length (4) and the records' length (8). That is
  // 29 + 49 = 78.
  const size_t chunkRecords = header + 9 + 8 + 8 + 8 + 4 + 4 + 8;
  auto flip = [&](size_t at) {
    std::string s = good;
    // Flipping one bit always changes the byte and keeps the file's length, so only the CRC can
    // tell.
    s[at] = static_cast<char>(s[at] ^ 0x40);
    return s;
  };
  struct Case {
    const char* name;
    std::string file;
    const char* error;  // a part of the reason
  } cases[] = {
      {"empty", "", "not an MCAP file"},
      {"no magic", "hello world", "not an MCAP file"},
      {"magic alone", std::string(mcap::kMagic), "without a footer"},
      {"cut inside a record", good.substr(0, header + 20), "runs past the end"},
      {"cut before the footer", good.substr(0, good.size() - 40), "runs past the end"},
      {"a record longer than the file",
       std::string(mcap::kMagic) + std::string("\x01\xff\xff\xff\xff\xff\xff\xff\x7f", 9),
       "runs past the end"},
      {"a chunk's records changed", flip(chunkRecords + 30), "fails its CRC"},
      {"a chunk's compression name changed",
       [&] {
         // The name now swallows the low four bytes of the records' length that follows. The
         // length is then read four bytes late, with record bytes in its upper half, and far
         // exceeds what the chunk holds.
         std::string s = good;
         // The compression string's length: a non-empty name.
         s[header + 9 + 8 + 8 + 8 + 4] = 4;
         return s;
       }(),
       "cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(mcap::Read(c.file, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
