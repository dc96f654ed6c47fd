// Mcap.cpp: the MCAP records, written and read little-endian.
//
// Offsets in a message index count from the start of its chunk's records;
// every other offset counts from the start of the file. The data section's
// CRC covers every byte before the data end record, magic and header
// included; the summary's, every byte from the summary's start through the
// footer's summary offset field.
#include "Mcap.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace zelto::cli::mcap {

namespace {

// Builds MCAP records in strings and writes them to a descriptor, and parses them back from a byte
// view. On the writing side, Channel and Message append to a pending chunk, Flush writes that
// chunk with its message indexes, and Finish ends the data section and writes the summary from
// what the earlier calls gathered. Start has to come first and Finish last; the first write error
// is kept and makes later writes fail. On the reading side, Read drives a Reader that walks the
// records, goes down into chunks and collects messages until the footer.
enum Op : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kStatistics = 0x0B,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

void U8(std::string& out, uint8_t v) { out += static_cast<char>(v); }
// Appends the lowest byte first whatever the host's byte order: the uint16_t 0x0102 goes out as 02
// 01.
template <typename T>
void Le(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i)
    out += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
}
void Str(std::string& out, std::string_view s) {
  Le<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out += s;
}
std::string Record(uint8_t op, std::string_view body) {
  std::string out;
  // Nine bytes come before the body: one for the opcode and eight for the length.
  out.reserve(9 + body.size());
  U8(out, op);
  Le<uint64_t>(out, body.size());
  out += body;
  return out;
}

// Reads fields from a record's bytes; once a read runs past the end every
// later read gives zero and ok() is false.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : m_bytes(bytes) {}
  bool ok() const { return m_ok; }
  size_t pos() const { return m_pos; }
  size_t left() const { return m_bytes.size() - m_pos; }
  std::string_view Take(uint64_t n) {
    // Comparing n with what is left, rather than adding it to m_pos, keeps a huge length from
    // wrapping around. It also keeps m_pos within the bytes, so left() cannot underflow.
    if (!m_ok || n > left()) {
      m_ok = false;
      return {};
    }
    std::string_view s = m_bytes.substr(m_pos, n);
    m_pos += n;
    return s;
  }
  template <typename T>
  T Le() {
    std::string_view s = Take(sizeof(T));
    uint64_t v = 0;
    for (size_t i = 0; i < s.size(); ++i)
      v |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    return static_cast<T>(v);
  }
  std::string_view Str() { return Take(Le<uint32_t>()); }

 private:
  std::string_view m_bytes;
  size_t m_pos = 0;
  bool m_ok = true;
};

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // The polynomial is in its bit-reflected form, so bits leave at the low end and the shifts
      // go right.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

uint32_t Crc32(std::string_view bytes, uint32_t crc) {
  const auto& table = CrcTable();
  // Undoes the complement made on return, so a CRC can be computed in pieces: Crc32(b, Crc32(a))
  // equals the CRC of a followed by b.
  crc = ~crc;
  for (char ch : bytes) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

Writer::Writer(int fd) : m_fd(fd) {}

bool Writer::Write(std::string_view bytes) {
  // A failed write may have left part of a record in the file, so nothing more is written behind
  // it.
  if (m_error != 0) return false;
  m_dataCrc = Crc32(bytes, m_dataCrc);
  while (!bytes.empty()) {
    const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno; EIO stands in so that m_error is nonzero and the failure
      // sticks.
      m_error = n < 0 ? errno : EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    m_offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool Writer::Start(std::string_view library) {
  std::string header;
  Str(header, "");  // no profile: plain JSON messages
  Str(header, library);
  return Write(kMagic) && Write(Record(kHeader, header));
}

std::optional<uint16_t> Writer::Channel(std::string_view topic, std::string_view messageEncoding,
                                        std::string_view schemaName, std::string_view schemaEncoding,
                                        std::string_view schema) {
  if (m_error != 0) return std::nullopt;
  // The zero byte keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  const std::string schemaKey = std::string(schemaName) + '\0' + std::string(schema);
  auto s = m_schemaIds.find(schemaKey);
  if (s == m_schemaIds.end()) {
    if (m_nextSchema == 0) return std::nullopt;  // wrapped: every id taken
    std::string body;
    Le<uint16_t>(body, m_nextSchema);
    Str(body, schemaName);
    Str(body, schemaEncoding);
    Str(body, schema);
    const std::string record = Record(kSchema, body);
    m_chunk += record;  // before any message that needs it, for readers that stream
    m_schemas += record;
    s = m_schemaIds.emplace(schemaKey, m_nextSchema++).first;
  }
  // The schema's id is part of the key, so a topic whose values change schema gets a second
  // channel.
  const auto key = std::make_pair(std::string(topic), s->second);
  if (auto c = m_channelIds.find(key); c != m_channelIds.end()) return c->second;
  // The counter is wider than the id, so it can stand at 65536 to mean that none is left instead
  // of wrapping to 0. Channels made earlier are still found above.
  if (m_nextChannel > UINT16_MAX) return std::nullopt;
  const auto id = static_cast<uint16_t>(m_nextChannel++);
  std::string body;
  Le<uint16_t>(body, id);
  Le<uint16_t>(body, s->second);
  Str(body, topic);
  Str(body, messageEncoding);
  Le<uint32_t>(body, 0);  // no metadata
  const std::string record = Record(kChannel, body);
  m_chunk += record;
  m_channels += record;
  m_channelIds.emplace(key, id);
  return id;
}

bool Writer::Message(uint16_t channel, uint64_t logTimeNs, std::string_view data) {
  if (m_error != 0) return false;
  std::string body;
  Le<uint16_t>(body, channel);
  Le<uint32_t>(body, m_sequence++);
  Le<uint64_t>(body, logTimeNs);
  Le<uint64_t>(body, logTimeNs);  // published when it changed
  body += data;
  // Taken before the append, the chunk's size is the offset of this record's first byte, as the
  // message index needs it.
  m_chunkIndex[channel].emplace_back(logTimeNs, m_chunk.size());
  m_chunk += Record(kMessage, body);
  m_chunkStart = std::min(m_chunkStart, logTimeNs);
  m_chunkEnd = std::max(m_chunkEnd, logTimeNs);
  m_firstTime = std::min(m_firstTime, logTimeNs);
  m_lastTime = std::max(m_lastTime, logTimeNs);
  ++m_messageCount;
  ++m_channelCounts[channel];
  // The size is checked after the append, so a message is never split and a chunk can grow past
  // kChunkBytes.
  return m_chunk.size() < kChunkBytes || Flush();
}

bool Writer::Flush() {
  // Nothing pending counts as success unless an earlier write failed, so Finish also works on a
  // recording without messages.
  if (m_chunk.empty()) return m_error == 0;
  ChunkIndex index;
  // A chunk can hold schema and channel records but no message; its start is then 0 rather than
  // the UINT64_MAX that m_chunkStart begins with.
  index.start = m_chunkStart == UINT64_MAX ? 0 : m_chunkStart;
  index.end = m_chunkEnd;
  index.offset = m_offset;
  index.size = m_chunk.size();
  std::string body;
  Le<uint64_t>(body, index.start);
  Le<uint64_t>(body, index.end);
  Le<uint64_t>(body, m_chunk.size());
  Le<uint32_t>(body, Crc32(m_chunk));
  Str(body, "");  // uncompressed
  // The stored length equals the uncompressed size above, since the records go in as they are.
  Le<uint64_t>(body, m_chunk.size());
  body += m_chunk;
  const std::string chunk = Record(kChunk, body);
  index.length = chunk.size();
  if (!Write(chunk)) return false;
  const uint64_t indexesStart = m_offset;
  for (const auto& [channel, entries] : m_chunkIndex) {
    std::string ib;
    Le<uint16_t>(ib, channel);
    // The length counts bytes, not entries: each entry is two 64-bit numbers, so three messages
    // give 48.
    Le<uint32_t>(ib, static_cast<uint32_t>(entries.size() * 16));
    for (const auto& [time, offset] : entries) {
      Le<uint64_t>(ib, time);
      Le<uint64_t>(ib, offset);
    }
    index.indexOffsets[channel] = m_offset;
    if (!Write(Record(kMessageIndex, ib))) return false;
  }
  // Covers all index records of this chunk, which lie back to back right after it.
  index.indexLength = m_offset - indexesStart;
  m_chunkIndexes.push_back(std::move(index));
  // Reached only when the chunk and its indexes are written; the offsets of the next messages
  // start again from 0.
  m_chunk.clear();
  m_chunkIndex.clear();
  m_chunkStart = UINT64_MAX;
  m_chunkEnd = 0;
  return true;
}

bool Writer::Finish() {
  if (!Flush()) return false;
  std::string dataEnd;
  // The CRC is read before this record is written, so it stops just short of it. Write goes on
  // updating m_dataCrc during the summary, but that value is not used.
  Le<uint32_t>(dataEnd, m_dataCrc);
  if (!Write(Record(kDataEnd, dataEnd))) return false;

  // The summary: each group's records, then where each group lies.
  const uint64_t summaryStart = m_offset;
  uint32_t crc = 0;
  std::string offsets;
  // Writes one group and notes its opcode, start and length for the summary offsets. An empty
  // group leaves no trace. The groups must pass through here in file order, because crc is carried
  // from one to the next.
  auto group = [&](uint8_t op, const std::string& records) {
    if (records.empty()) return true;
    Le<uint8_t>(offsets, op);
    Le<uint64_t>(offsets, m_offset);
    Le<uint64_t>(offsets, records.size());
    crc = Crc32(records, crc);
    return Write(records);
  };
  std::string stats;
  Le<uint64_t>(stats, m_messageCount);
  Le<uint16_t>(stats, static_cast<uint16_t>(m_schemaIds.size()));
  Le<uint32_t>(stats, static_cast<uint32_t>(m_channelIds.size()));
  Le<uint32_t>(stats, 0);  // attachments
  Le<uint32_t>(stats, 0);  // metadata
  Le<uint32_t>(stats, static_cast<uint32_t>(m_chunkIndexes.size()));
  // Without messages m_firstTime is still UINT64_MAX, so 0 is written; m_lastTime is already 0
  // then.
  Le<uint64_t>(stats, m_messageCount ? m_firstTime : 0);
  Le<uint64_t>(stats, m_lastTime);
  // Ten bytes per channel, two for the id and eight for the count: three channels give 30.
  Le<uint32_t>(stats, static_cast<uint32_t>(m_channelCounts.size() * 10));
  for (const auto& [channel, count] : m_channelCounts) {
    Le<uint16_t>(stats, channel);
    Le<uint64_t>(stats, count);
  }
  std::string chunkIndexes;
  for (const ChunkIndex& c : m_chunkIndexes) {
    std::string b;
    Le<uint64_t>(b, c.start);
    Le<uint64_t>(b, c.end);
    Le<uint64_t>(b, c.offset);
    Le<uint64_t>(b, c.length);
    Le<uint32_t>(b, static_cast<uint32_t>(c.indexOffsets.size() * 10));
    for (const auto& [channel, offset] : c.indexOffsets) {
      Le<uint16_t>(b, channel);
      Le<uint64_t>(b, offset);
    }
    Le<uint64_t>(b, c.indexLength);
    Str(b, "");
    Le<uint64_t>(b, c.size);
    Le<uint64_t>(b, c.size);
    chunkIndexes += Record(kChunkIndex, b);
  }
  if (!group(kSchema, m_schemas) || !group(kChannel, m_channels) ||
      !group(kStatistics, Record(kStatistics, stats)) || !group(kChunkIndex, chunkIndexes))
    return false;
  const uint64_t offsetsStart = m_offset;
  std::string summaryOffsets;
  // Each entry noted by group takes 1 + 8 + 8 = 17 bytes, so four groups leave 68 bytes and become
  // four records.
  for (size_t i = 0; i < offsets.size(); i += 17)
    summaryOffsets += Record(kSummaryOffset, offsets.substr(i, 17));
  crc = Crc32(summaryOffsets, crc);
  if (!Write(summaryOffsets)) return false;
  // Put together by hand instead of with Record, because the CRC covers the opcode, the length and
  // both offsets but not itself. The length is 20: two 8-byte offsets and the 4-byte CRC.
  std::string footer;
  U8(footer, kFooter);
  Le<uint64_t>(footer, 20);
  Le<uint64_t>(footer, summaryStart);
  Le<uint64_t>(footer, offsetsStart);
  crc = Crc32(footer, crc);
  Le<uint32_t>(footer, crc);
  return Write(footer) && Write(kMagic);
}

namespace {

struct SchemaInfo {
  std::string name, encoding;
};
struct ChannelInfo {
  std::string topic, encoding;
  uint16_t schema = 0;
};

// Schemas and channels are kept across chunks, so a message may use a channel defined in an
// earlier one. Collected messages hold copies of the topic and schema names, so a later record
// reusing an id does not change them.
class Reader {
 public:
  explicit Reader(std::string* error) : m_error(error) {}

  bool Fail(std::string why) {
    if (m_error->empty()) *m_error = std::move(why);
    return false;
  }

  // The records of `bytes` (the file's or a chunk's), at `base` in the file.
  bool Records(std::string_view bytes, bool inChunk, uint64_t base, std::string_view file) {
    Cursor c(bytes);
    while (c.left() > 0) {
      const size_t at = c.pos();
      const uint8_t op = c.Le<uint8_t>();
      const uint64_t length = c.Le<uint64_t>();
      if (!c.ok() || length > c.left())
        return Fail("a record at byte " + std::to_string(base + at) + " runs past the end of the file");
      const std::string_view body = c.Take(length);
      if (!Record(op, body, inChunk, base + at, file)) return false;
      // What follows the footer is the closing magic, not a record: its 8 bytes are fewer than the
      // 9 of a record's head and would be refused as running past the end.
      if (m_ended) return true;
    }
    // A chunk may simply run out of records, but the file's own records have to end with a footer.
    if (!inChunk) return Fail("the file ends without a footer");
    return true;
  }

  bool Record(uint8_t op, std::string_view body, bool inChunk, uint64_t offset, std::string_view file) {
    Cursor c(body);
    switch (op) {
      case kSchema: {
        const uint16_t id = c.Le<uint16_t>();
        // Braces evaluate their arguments from left to right, so the name is read before the
        // encoding; parentheses would not promise that order.
        SchemaInfo s{std::string(c.Str()), std::string(c.Str())};
        // The schema's text is not kept, but reading over it lets ok() notice a record cut short
        // within it.
        c.Str();
        if (!c.ok()) return Fail("a schema record is cut short");
        // Id 0 stands for "no schema", so a channel that names it finds none and its messages keep
        // empty schema names.
        if (id != 0) m_schemas[id] = std::move(s);
        return true;
      }
      case kChannel: {
        const uint16_t id = c.Le<uint16_t>();
        ChannelInfo ch;
        ch.schema = c.Le<uint16_t>();
        ch.topic = std::string(c.Str());
        ch.encoding = std::string(c.Str());
        c.Take(c.Le<uint32_t>());  // metadata
        if (!c.ok()) return Fail("a channel record is cut short");
        m_channels[id] = std::move(ch);
        return true;
      }
      case kMessage: {
        const uint16_t channel = c.Le<uint16_t>();
        c.Le<uint32_t>();
        const uint64_t logTime = c.Le<uint64_t>();
        c.Le<uint64_t>();
        if (!c.ok()) return Fail("a message record is cut short");
        auto ch = m_channels.find(channel);
        if (ch == m_channels.end())
          return Fail("a message at byte " + std::to_string(offset) + " names channel " +
                      std::to_string(channel) + ", which no record before it defines");
        mcap::Message m;
        m.topic = ch->second.topic;
        m.messageEncoding = ch->second.encoding;
        // A missing schema is no error, unlike a missing channel: the message is kept without
        // schema name and encoding.
        if (auto s = m_schemas.find(ch->second.schema); s != m_schemas.end()) {
          m.schemaName = s->second.name;
          m.schemaEncoding = s->second.encoding;
        }
        m.logTimeNs = logTime;
        m.data = std::string(c.Take(c.left()));
        m_messages.push_back(std::move(m));
        return true;
      }
      case kChunk: {
        if (inChunk) return Fail("a chunk inside a chunk");
        c.Le<uint64_t>();
        c.Le<uint64_t>();
        const uint64_t size = c.Le<uint64_t>();
        const uint32_t crc = c.Le<uint32_t>();
        const std::string_view compression = c.Str();
        const std::string_view records = c.Take(c.Le<uint64_t>());
        if (!c.ok()) return Fail("a chunk record is cut short");
        if (!compression.empty())
          return Fail("a chunk is compressed with " + std::string(compression) + ", which is not supported");
        if (records.size() != size) return Fail("a chunk's size does not match its records");
        // A stored CRC of 0 means that none was computed.
        if (crc != 0 && Crc32(records) != crc)
          return Fail("the chunk at byte " + std::to_string(offset) + " fails its CRC");
        // Goes at most one level deep, since a chunk found with inChunk set is refused above.
        return Records(records, true, offset, file);
      }
      case kDataEnd: {
        if (inChunk) return Fail("a data end record inside a chunk");
        const uint32_t crc = c.Le<uint32_t>();
        if (!c.ok()) return Fail("the data end record is cut short");
        // The offset is where this record starts, so the prefix is every byte before it, the magic
        // included. That is why the whole file is passed down along with the records.
        if (crc != 0 && Crc32(file.substr(0, offset)) != crc) return Fail("the data section fails its CRC");
        return true;
      }
      case kFooter:
        if (inChunk) return Fail("a footer inside a chunk");
        m_ended = true;
        return true;
      default:
        return true;  // the summary, indexes, attachments, metadata: not needed to play
    }
  }

  std::vector<mcap::Message> m_messages;
  bool m_ended = false;

 private:
  std::string* m_error;
  std::unordered_map<uint16_t, SchemaInfo> m_schemas;
  std::unordered_map<uint16_t, ChannelInfo> m_channels;
};

}  // namespace

std::optional<std::vector<Message>> Read(std::string_view file, std::string* error) {
  error->clear();
  // substr stops at the end of a shorter file, so an empty one fails the comparison like any other
  // mismatch.
  if (file.substr(0, kMagic.size()) != kMagic) {
    *error = "not an MCAP file (no magic at its start)";
    return std::nullopt;
  }
  Reader reader(error);
  const std::string_view records = file.substr(kMagic.size());
  // The base is the magic's size, so that offsets in messages and for the data CRC count from the
  // file's start.
  if (!reader.Records(records, false, kMagic.size(), file)) return std::nullopt;
  return std::move(reader.m_messages);
}

}  // namespace zelto::cli::mcap
