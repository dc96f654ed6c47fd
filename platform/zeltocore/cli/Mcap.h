// Mcap.h: a small writer and reader of MCAP files, as the format's published
// description lays them out: magic, header, a data section of chunks (each
// followed by its message indexes), data end, a summary (schemas, channels,
// statistics, chunk indexes), summary offsets, footer, magic.
//
// The writer keeps chunks uncompressed and writes every CRC the format
// defines (chunk, data section, summary). The reader takes any file laid out
// so, chunks uncompressed or not chunked at all, checks each CRC that is
// not zero and every length against what is left, and never reads past the
// bytes it was given.
//
// One writer or reader per thread; neither keeps global state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelto::cli::mcap {

inline constexpr std::string_view kMagic{"\x89MCAP0\r\n", 8};

// CRC-32 (ISO-HDLC, as zlib's crc32) of `bytes`, continued from `crc`.
uint32_t Crc32(std::string_view bytes, uint32_t crc = 0);

// Appends records to a file descriptor.
class Writer {
 public:
  // Messages gathered before a chunk is written out (the last chunk at
  // Finish): so a recording that is cut off loses at most so much.
  static constexpr size_t kChunkBytes = 64 * 1024;

  explicit Writer(int fd);
  // Magic and header. False once a write failed (see error()).
  bool Start(std::string_view library);
  // A schema and a channel on it, once each; returns the channel's id, or
  // nothing when no id is left (65535 channels) or a write failed.
  std::optional<uint16_t> Channel(std::string_view topic, std::string_view messageEncoding,
                                  std::string_view schemaName, std::string_view schemaEncoding,
                                  std::string_view schema);
  bool Message(uint16_t channel, uint64_t logTimeNs, std::string_view data);
  // Writes the chunk begun with the last chunkBytes of messages.
  bool Flush();
  // The last chunk, data end, summary, footer and magic.
  bool Finish();

  int error() const { return m_error; }  // errno of the failed write; 0 while none failed
  uint64_t messages() const { return m_messageCount; }

 private:
  struct ChunkIndex {
    uint64_t start = 0, end = 0, offset = 0, length = 0, indexLength = 0, size = 0;
    std::map<uint16_t, uint64_t> indexOffsets;
  };
  bool Write(std::string_view bytes);  // to the file, counting the data section's CRC while it lasts

  const int m_fd;
  int m_error = 0;
  uint64_t m_offset = 0;
  uint32_t m_dataCrc = 0;
  std::string m_schemas, m_channels;                                  // their records, for the summary
  std::map<std::string, uint16_t> m_schemaIds;                        // by name and schema text
  std::map<std::pair<std::string, uint16_t>, uint16_t> m_channelIds;  // by topic and schema
  uint16_t m_nextSchema = 1;
  uint32_t m_nextChannel = 0;
  std::string m_chunk;  // the records of the chunk being gathered
  std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> m_chunkIndex;  // per channel: time, offset
  uint64_t m_chunkStart = UINT64_MAX, m_chunkEnd = 0;
  std::vector<ChunkIndex> m_chunkIndexes;
  uint64_t m_messageCount = 0, m_firstTime = UINT64_MAX, m_lastTime = 0;
  std::map<uint16_t, uint64_t> m_channelCounts;
  uint32_t m_sequence = 0;
};

struct Message {
  std::string topic;
  std::string messageEncoding;
  std::string schemaName;
  std::string schemaEncoding;
  uint64_t logTimeNs = 0;
  std::string data;
};

// Every message of the file in the order of the records, or nothing with
// the first problem in *error.
std::optional<std::vector<Message>> Read(std::string_view file, std::string* error);

}  // namespace zelto::cli::mcap
