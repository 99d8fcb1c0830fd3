/*
 * Writes an MCAP file front to back to a ByteSink, without seeking. Schemas, channels and messages
 * gather in State::chunk; when it reaches the chunk size, close_chunk() compresses it and sends it
 * out with its message indexes. Records outside chunks are built in State::out and leave through
 * emit(), which keeps the position and checksums that later records depend on. finish() closes the
 * last chunk and writes the summary from what State collected. The first output or compression
 * error stays in `failed` and ends all further writing.
 */
#include "kivo_mcap/writer.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "chunk_compressor.hpp"
#include "kivo_formats/digest/crc32.hpp"
#include "record_buffer.hpp"

namespace kivo_mcap {

using detail::Opcode;
using detail::RecordBuffer;

std::string_view compression_name(Compression c) noexcept {
  switch (c) {
    case Compression::Lz4: return "lz4";
    case Compression::Zstd: return "zstd";
    case Compression::None: break;
  }
  return "";
}

namespace {

template <class T>
std::span<const std::uint8_t> as_bytes(const T& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct SchemaRecord {
  std::uint16_t id;
  std::string name;
  std::string encoding;
  std::vector<std::uint8_t> data;
};

struct ChannelRecord {
  std::uint16_t id;
  std::uint16_t schema_id;
  std::string topic;
  std::string message_encoding;
  MetadataMap metadata;
};

// What the summary repeats about one written chunk. Offsets are absolute positions in the output;
// chunk_length covers the whole Chunk record, opcode and length field included, while
// message_index_length covers the Message Index records after it.
struct ChunkIndexRecord {
  std::uint64_t message_start_time;
  std::uint64_t message_end_time;
  std::uint64_t chunk_start_offset;
  std::uint64_t chunk_length;
  std::map<std::uint16_t, std::uint64_t> message_index_offsets;
  std::uint64_t message_index_length;
  std::uint64_t compressed_size;
  std::uint64_t uncompressed_size;
};

struct MetadataIndexRecord {
  std::uint64_t offset;
  std::uint64_t length;
  std::string name;
};

void put_schema(RecordBuffer& b, const SchemaRecord& s) {
  const auto at = b.open_record(Opcode::Schema);
  b.u16(s.id);
  b.string(s.name);
  b.string(s.encoding);
  b.bytes32(s.data);
  b.close_record(at);
}

void put_channel(RecordBuffer& b, const ChannelRecord& c) {
  const auto at = b.open_record(Opcode::Channel);
  b.u16(c.id);
  b.u16(c.schema_id);
  b.string(c.topic);
  b.string(c.message_encoding);
  b.string_map(c.metadata);
  b.close_record(at);
}

}  // namespace

struct Writer::State {
  std::unique_ptr<ByteSink> sink;
  WriterOptions options;
  // Declared after `options`, because the constructor initialises it from options.compression once
  // the argument has been moved from.
  detail::ChunkCompressor compressor;

  std::uint64_t position = 0;  // bytes handed to the sink
  std::uint32_t data_crc = 0;  // over the data section so far
  std::uint32_t summary_crc = 0;
  bool in_summary = false;
  std::optional<McapError> failed;  // the first output error, for good
  bool finished = false;

  std::vector<SchemaRecord> schemas;
  std::vector<ChannelRecord> channels;
  Statistics stats;

  // The open chunk: its records, uncompressed, and per channel the log times
  // and offsets of its messages.
  RecordBuffer chunk;
  std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunk_index;
  std::uint64_t chunk_start_time = 0;
  std::uint64_t chunk_end_time = 0;
  bool chunk_has_messages = false;

  RecordBuffer out;  // records outside chunks, before they go to the sink
  std::vector<ChunkIndexRecord> chunk_indexes;
  std::vector<MetadataIndexRecord> metadata_indexes;

  State(std::unique_ptr<ByteSink> s, WriterOptions o)
      : sink(std::move(s)), options(std::move(o)), compressor(options.compression) {
    // A chunk closes after the record that reaches its size: room for the
    // size and some, up to a bound for very large chunk sizes.
    chunk.bytes().reserve(static_cast<std::size_t>(std::min<std::uint64_t>(options.chunk_size + 64 * 1024, 64 << 20)));
  }

  // Checked first by every public call that adds to the file. `failed` is tested before
  // `finished`, so a finish() that failed keeps reporting its own error.
  kivo::Result<kivo::Unit, McapError> usable() const {
    if (failed) return kivo::err(*failed);
    if (finished) return kivo::err(McapError{McapError::Finished{}});
    return kivo::Unit{};
  }

  // Hands `bytes` to the sink, counting and checksumming them. The first
  // failure is kept and returned from then on.
  kivo::Result<kivo::Unit, McapError> emit(std::span<const std::uint8_t> bytes) {
    if (failed) return kivo::err(*failed);
    if (in_summary) {
      summary_crc = kivo_formats::digest::crc32(bytes, summary_crc);
    } else {
      data_crc = kivo_formats::digest::crc32(bytes, data_crc);
    }
    auto r = sink->write(bytes);
    if (!r.ok()) {
      failed = r.error();
      return r;
    }
    // Counts only what the sink accepted. The offsets in the indexes are read from it, so bytes
    // must not reach the sink by another way.
    position += bytes.size();
    return kivo::Unit{};
  }
  // The same for the records gathered in `out`, which is emptied.
  kivo::Result<kivo::Unit, McapError> emit() {
    auto r = emit(out.bytes());
    // Emptied on failure too: callers take `out` to be empty when they start, and measure lengths
    // and offsets from out.size().
    out.clear();
    return r;
  }

  kivo::Result<kivo::Unit, McapError> fail(McapError e) {
    failed = e;
    return kivo::err(std::move(e));
  }

  // Turns the open chunk into a Chunk record followed by one Message Index record per channel with
  // messages in it, and notes both for the summary. `out` must be empty on entry, since its size
  // is used as the length of what this call has built.
  kivo::Result<kivo::Unit, McapError> close_chunk() {
    if (chunk.size() == 0) return kivo::Unit{};
    const std::span<const std::uint8_t> records = chunk.bytes();
    const std::uint32_t crc = kivo_formats::digest::crc32(records, 0);
    auto compressed = compressor.compress(records);
    if (!compressed.ok()) return fail(compressed.error());

    ChunkIndexRecord index{};
    // A chunk may hold just schemas and channels; its times are then 0 rather than those left from
    // an earlier chunk.
    index.message_start_time = chunk_has_messages ? chunk_start_time : 0;
    index.message_end_time = chunk_has_messages ? chunk_end_time : 0;
    index.chunk_start_offset = position;
    index.compressed_size = compressed->size();
    index.uncompressed_size = records.size();

    // The chunk's fields, then its records straight from where they are.
    const std::string_view compression = compression_name(options.compression);
    out.u8(static_cast<std::uint8_t>(Opcode::Chunk));
    // The content length is summed by hand, because the compressed data never passes through
    // `out`: two times, uncompressed size, checksum, the name's length and bytes, compressed size,
    // data. With "lz4" and 1000 compressed bytes it is 24 + 4 + 4 + 3 + 8 + 1000 = 1043, and
    // chunk_length below is 9 more, 1052, for the opcode and the length itself.
    out.u64(8 + 8 + 8 + 4 + 4 + compression.size() + 8 + compressed->size());
    out.u64(index.message_start_time);
    out.u64(index.message_end_time);
    out.u64(records.size());
    out.u32(crc);
    out.string(compression);
    out.u64(compressed->size());
    index.chunk_length = out.size() + compressed->size();
    if (auto r = emit(); !r.ok()) return r;
    if (auto r = emit(*compressed); !r.ok()) return r;

    for (const auto& [channel_id, entries] : chunk_index) {
      // The chunk is out by now, so `position` is just past it and out.size() adds the Message
      // Index records built before this one. chunk_index is ordered by channel id, and so are the
      // records.
      index.message_index_offsets[channel_id] = position + out.size();
      const auto mat = out.open_record(Opcode::MessageIndex);
      out.u16(channel_id);
      out.u32(static_cast<std::uint32_t>(entries.size() * 16));
      for (const auto& [time, offset] : entries) {
        out.u64(time);
        out.u64(offset);
      }
      out.close_record(mat);
    }
    index.message_index_length = out.size();

    // Not before the emits above: for Compression::None the compressed span is the chunk's own
    // buffer.
    chunk.clear();
    chunk_index.clear();
    chunk_has_messages = false;
    ++stats.chunk_count;
    chunk_indexes.push_back(std::move(index));
    return emit();
  }

  kivo::Result<kivo::Unit, McapError> close_chunk_if_full() {
    if (chunk.size() >= options.chunk_size) return close_chunk();
    return kivo::Unit{};
  }

  // Summary group: the records `put` writes, noted for its Summary Offset.
  template <class F>
  kivo::Result<kivo::Unit, McapError> group(Opcode op,
                                            std::vector<std::tuple<Opcode, std::uint64_t, std::uint64_t>>& offsets,
                                            F&& put) {
    // Needs `out` empty, so that the group starts at `position`. A group without records writes
    // nothing and gets no Summary Offset.
    const std::uint64_t start = position;
    put();
    if (out.size() == 0) return kivo::Unit{};
    offsets.emplace_back(op, start, out.size());
    return emit();
  }

  // Ends the file: last chunk, Data End, the summary groups, their Summary Offset records, footer
  // and closing magic. Each group runs only if those before it succeeded.
  kivo::Result<kivo::Unit, McapError> write_summary() {
    if (auto r = close_chunk(); !r.ok()) return r;
    // Data End closes the data section and carries its checksum.
    const auto at = out.open_record(Opcode::DataEnd);
    // Read before this record is emitted, so the checksum covers everything from the opening magic
    // up to Data End, but not Data End itself.
    out.u32(data_crc);
    out.close_record(at);
    if (auto r = emit(); !r.ok()) return r;

    in_summary = true;
    const std::uint64_t summary_start = position;
    std::vector<std::tuple<Opcode, std::uint64_t, std::uint64_t>> offsets;
    auto r = group(Opcode::Schema, offsets, [&] {
      for (const auto& s : schemas) put_schema(out, s);
    });
    if (r.ok()) {
      r = group(Opcode::Channel, offsets, [&] {
        for (const auto& c : channels) put_channel(out, c);
      });
    }
    if (r.ok()) {
      r = group(Opcode::Statistics, offsets, [&] {
        const auto a = out.open_record(Opcode::Statistics);
        out.u64(stats.message_count);
        out.u16(stats.schema_count);
        out.u32(stats.channel_count);
        out.u32(stats.attachment_count);
        out.u32(stats.metadata_count);
        out.u32(stats.chunk_count);
        out.u64(stats.message_start_time);
        out.u64(stats.message_end_time);
        const auto m = out.open_u32_length();
        for (const auto& [id, n] : stats.channel_message_counts) {
          out.u16(id);
          out.u64(n);
        }
        out.close_u32_length(m);
        out.close_record(a);
      });
    }
    if (r.ok()) {
      r = group(Opcode::MetadataIndex, offsets, [&] {
        for (const auto& m : metadata_indexes) {
          const auto a = out.open_record(Opcode::MetadataIndex);
          out.u64(m.offset);
          out.u64(m.length);
          out.string(m.name);
          out.close_record(a);
        }
      });
    }
    if (r.ok()) {
      r = group(Opcode::ChunkIndex, offsets, [&] {
        for (const auto& c : chunk_indexes) {
          const auto a = out.open_record(Opcode::ChunkIndex);
          out.u64(c.message_start_time);
          out.u64(c.message_end_time);
          out.u64(c.chunk_start_offset);
          out.u64(c.chunk_length);
          const auto m = out.open_u32_length();
          for (const auto& [id, offset] : c.message_index_offsets) {
            out.u16(id);
            out.u64(offset);
          }
          out.close_u32_length(m);
          out.u64(c.message_index_length);
          out.string(compression_name(options.compression));
          out.u64(c.compressed_size);
          out.u64(c.uncompressed_size);
          out.close_record(a);
        }
      });
    }
    if (!r.ok()) return r;

    // The Summary Offset records below stay in `out` until the footer is complete, so `position`
    // still marks where the first of them will stand.
    const std::uint64_t summary_offset_start = position;
    for (const auto& [op, start, length] : offsets) {
      const auto a = out.open_record(Opcode::SummaryOffset);
      out.u8(static_cast<std::uint8_t>(op));
      out.u64(start);
      out.u64(length);
      out.close_record(a);
    }
    // The summary checksum runs through the footer up to its own field.
    // (its length written at once, as the checksum covers it).
    out.u8(static_cast<std::uint8_t>(Opcode::Footer));
    out.u64(8 + 8 + 4);
    out.u64(summary_offset_start == summary_start ? 0 : summary_start);
    out.u64(summary_offset_start);
    // The groups are in summary_crc already through emit(); this adds what is still in `out`: the
    // Summary Offset records, the footer's opcode and length and its two offsets. With in_summary
    // cleared, the emit below does not run summary_crc over them twice.
    summary_crc = kivo_formats::digest::crc32(out.bytes(), summary_crc);
    in_summary = false;  // what follows is in neither checksum
    out.u32(summary_crc);
    out.raw(detail::kMagic);
    if (auto e = emit(); !e.ok()) return e;
    auto f = sink->flush();
    if (!f.ok()) return fail(f.error());
    return kivo::Unit{};
  }
};

Writer::Writer(std::unique_ptr<State> state) : s_(std::move(state)) {}

Writer::~Writer() {
  // A writer dropped without finish() still gets its summary, but an error is lost; calling
  // finish() beforehand is the way to see it.
  if (s_ && !s_->finished && !s_->failed) (void)finish();
}

kivo::Result<std::unique_ptr<Writer>, McapError> Writer::create(std::unique_ptr<ByteSink> sink, WriterOptions options) {
  auto state = std::make_unique<State>(std::move(sink), std::move(options));
  state->out.raw(detail::kMagic);
  const auto at = state->out.open_record(Opcode::Header);
  state->out.string(state->options.profile);
  state->out.string(state->options.library);
  state->out.close_record(at);
  if (auto r = state->emit(); !r.ok()) {
    state->finished = true;  // nothing to finish on a sink that failed
    return kivo::err(r.error());
  }
  return std::unique_ptr<Writer>(new Writer(std::move(state)));
}

kivo::Result<std::unique_ptr<Writer>, McapError> Writer::create(const std::filesystem::path& path,
                                                                WriterOptions options) {
  auto sink = FileSink::create(path);
  if (!sink.ok()) return kivo::err(sink.error());
  return create(std::move(sink).value(), std::move(options));
}

kivo::Result<std::uint16_t, McapError> Writer::add_schema(std::string_view name, std::string_view encoding,
                                                          std::span<const std::uint8_t> data) {
  if (auto r = s_->usable(); !r.ok()) return kivo::err(r.error());
  for (const auto& s : s_->schemas) {
    if (s.name == name && s.encoding == encoding && std::ranges::equal(s.data, data)) return s.id;
  }
  if (s_->schemas.size() >= std::numeric_limits<std::uint16_t>::max()) {
    return kivo::err(McapError{McapError::IdsExhausted{"schema"}});
  }
  // Ids are the index in `schemas` plus 1: the first schema is 1, the last possible 65535.
  // add_channel() relies on this to test an id by the vector's size, and accepts 0 for a channel
  // without a schema.
  SchemaRecord s{static_cast<std::uint16_t>(s_->schemas.size() + 1), std::string(name), std::string(encoding),
                 std::vector<std::uint8_t>(data.begin(), data.end())};
  put_schema(s_->chunk, s);
  const std::uint16_t id = s.id;
  s_->schemas.push_back(std::move(s));
  s_->stats.schema_count = static_cast<std::uint16_t>(s_->schemas.size());
  if (auto r = s_->close_chunk_if_full(); !r.ok()) return kivo::err(r.error());
  return id;
}

kivo::Result<std::uint16_t, McapError> Writer::add_channel(std::uint16_t schema_id, std::string_view topic,
                                                           std::string_view message_encoding,
                                                           const MetadataMap& metadata) {
  if (auto r = s_->usable(); !r.ok()) return kivo::err(r.error());
  if (schema_id != 0 && schema_id > s_->schemas.size()) {
    return kivo::err(McapError{McapError::UnknownSchema{schema_id}});
  }
  for (const auto& c : s_->channels) {
    if (c.schema_id == schema_id && c.topic == topic && c.message_encoding == message_encoding &&
        c.metadata == metadata) {
      return c.id;
    }
  }
  if (s_->channels.size() >= std::numeric_limits<std::uint16_t>::max()) {
    return kivo::err(McapError{McapError::IdsExhausted{"channel"}});
  }
  ChannelRecord c{static_cast<std::uint16_t>(s_->channels.size() + 1), schema_id, std::string(topic),
                  std::string(message_encoding), metadata};
  // The record goes into the open chunk before the caller learns the id, so it precedes every
  // message on the channel in the file.
  put_channel(s_->chunk, c);
  const std::uint16_t id = c.id;
  s_->channels.push_back(std::move(c));
  s_->stats.channel_count = static_cast<std::uint32_t>(s_->channels.size());
  if (auto r = s_->close_chunk_if_full(); !r.ok()) return kivo::err(r.error());
  return id;
}

kivo::Result<kivo::Unit, McapError> Writer::write_message(const Message& m) {
  if (auto r = s_->usable(); !r.ok()) return r;
  if (m.channel_id == 0 || m.channel_id > s_->channels.size()) {
    return kivo::err(McapError{McapError::UnknownChannel{m.channel_id}});
  }
  auto& st = *s_;
  // Noted before the record is opened: the offset is that of its opcode byte, counted in the
  // uncompressed chunk. An unknown channel id has been turned away above, before the index or the
  // chunk is touched.
  st.chunk_index[m.channel_id].emplace_back(m.log_time, st.chunk.size());
  const auto at = st.chunk.open_record(Opcode::Message);
  st.chunk.u16(m.channel_id);
  st.chunk.u32(m.sequence);
  st.chunk.u64(m.log_time);
  st.chunk.u64(m.publish_time);
  st.chunk.raw(m.data);
  st.chunk.close_record(at);

  // The first message sets both ends, as a start left at 0 would win every std::min. Log times 50,
  // 20 and 90 give a range of 20 to 90; the file-wide range below works the same way, keyed on
  // message_count.
  if (!st.chunk_has_messages) {
    st.chunk_start_time = st.chunk_end_time = m.log_time;
    st.chunk_has_messages = true;
  } else {
    st.chunk_start_time = std::min(st.chunk_start_time, m.log_time);
    st.chunk_end_time = std::max(st.chunk_end_time, m.log_time);
  }
  auto& stats = st.stats;
  if (stats.message_count == 0) {
    stats.message_start_time = stats.message_end_time = m.log_time;
  } else {
    stats.message_start_time = std::min(stats.message_start_time, m.log_time);
    stats.message_end_time = std::max(stats.message_end_time, m.log_time);
  }
  ++stats.message_count;
  ++stats.channel_message_counts[m.channel_id];
  return st.close_chunk_if_full();
}

kivo::Result<kivo::Unit, McapError> Writer::write_metadata(std::string_view name, const MetadataMap& metadata) {
  if (auto r = s_->usable(); !r.ok()) return r;
  // Metadata stands outside chunks, so the open chunk goes out first, which keeps the file in call
  // order. `offset` must be read afterwards, since closing the chunk moves `position`.
  if (auto r = s_->close_chunk(); !r.ok()) return r;
  const std::uint64_t offset = s_->position;
  const auto at = s_->out.open_record(Opcode::Metadata);
  s_->out.string(name);
  s_->out.string_map(metadata);
  s_->out.close_record(at);
  const std::uint64_t length = s_->out.size();
  if (auto r = s_->emit(); !r.ok()) return r;
  s_->metadata_indexes.push_back({offset, length, std::string(name)});
  ++s_->stats.metadata_count;
  return kivo::Unit{};
}

kivo::Result<Statistics, McapError> Writer::finish() {
  if (auto r = s_->usable(); !r.ok()) return kivo::err(r.error());
  auto r = s_->write_summary();
  // Set on failure as well, so the destructor does not try again and take_sink() gives the sink
  // back.
  s_->finished = true;
  if (!r.ok()) return kivo::err(r.error());
  return s_->stats;
}

bool Writer::finished() const noexcept { return s_->finished; }

// Returns null before finish(), and again once the sink has been taken. No later call writes to
// the missing sink, because usable() refuses a finished writer.
std::unique_ptr<ByteSink> Writer::take_sink() {
  if (!s_->finished) return nullptr;
  return std::move(s_->sink);
}

const Statistics& Writer::statistics() const noexcept { return s_->stats; }

}  // namespace kivo_mcap
