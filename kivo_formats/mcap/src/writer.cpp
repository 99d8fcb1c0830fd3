#include "kivo_mcap/writer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <tuple>
#include <utility>

#include "chunk_compressor.hpp"
#include "chunk_pipeline.hpp"
#include "kivo_formats/digest/crc32.hpp"
#include "record_buffer.hpp"

namespace kivo_mcap {

using detail::Opcode;
using detail::RecordBuffer;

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

// A chunk's records, uncompressed, and per channel the log times and offsets
// of its messages (a channel without messages in this chunk keeps an empty
// list, and its room, for the next).
struct ChunkBuffer {
  RecordBuffer records;
  std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> index;
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  bool has_messages = false;

  void clear() {
    records.clear();
    for (auto& [channel, entries] : index) entries.clear();
    has_messages = false;
  }
};

// A chunk on its way out: its records and index (filled by the caller),
// their checksum, the compressed form (the compression thread's) and that
// thread's failure.
struct ChunkSlot {
  ChunkBuffer chunk;
  std::uint32_t crc = 0;
  detail::CompressedBuffer compressed_bytes;
  std::span<const std::uint8_t> compressed;
  std::optional<McapError> error;
};

}  // namespace

// Four threads share the state: the caller's, which fills the open chunk
// and writes everything outside chunks, the two compression threads and the
// write thread, which close the chunks handed over (ChunkPipeline). The
// output (sink, position, checksums, chunk indexes) belongs to the write
// thread from the first hand-over until the caller has waited for the
// pipeline (settle()); a slot belongs to the stage holding it; everything
// else is the caller's.
struct Writer::State {
  // The open chunk, one being compressed on each compression thread and
  // one being written: the caller waits for a slot only when every thread
  // is behind.
  static constexpr std::size_t kCompressThreads = detail::ChunkPipeline::kCompressThreads;
  static constexpr std::size_t kSlots = kCompressThreads + 2;

  std::unique_ptr<ByteSink> sink;
  WriterOptions options;
  // One per compression thread, by its index.
  std::array<detail::ChunkCompressor, kCompressThreads> compressors;
  static_assert(kCompressThreads == 2, "the constructor makes one compressor per compression thread");

  std::uint64_t position = 0;  // bytes handed to the sink
  std::uint32_t data_crc = 0;  // over the data section so far
  std::uint32_t summary_crc = 0;
  bool in_summary = false;
  std::vector<ChunkIndexRecord> chunk_indexes;
  RecordBuffer chunk_out;                 // a Chunk header and Message Index records
  std::optional<McapError> chunk_error;   // the write thread's failure, until settled
  std::atomic<bool> chunk_failed{false};  // set with it, read without waiting

  std::optional<McapError> failed;  // the first output error, for good
  bool finished = false;

  std::vector<SchemaRecord> schemas;
  std::vector<ChannelRecord> channels;
  Statistics stats;

  std::array<ChunkSlot, kSlots> slots;
  std::size_t open_slot = 0;  // the chunk being filled
  // When the open chunk got its first record (with an age limit only).
  std::optional<std::chrono::steady_clock::time_point> open_since;
  RecordBuffer out;  // records outside chunks, before they go to the sink
  std::vector<MetadataIndexRecord> metadata_indexes;

  // Last, so that it is stopped (every chunk handed over written) before
  // the rest goes.
  std::unique_ptr<detail::ChunkPipeline> pipeline;

  State(std::unique_ptr<ByteSink> s, WriterOptions o)
      : sink(std::move(s)),
        options(std::move(o)),
        compressors{detail::ChunkCompressor(options.compression), detail::ChunkCompressor(options.compression)} {
    // A chunk closes after the record that reaches its size: room for the
    // size and some, up to a bound for very large chunk sizes. The buffers
    // come from the writers' pool, their pages faulted in by a writer before.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(options.chunk_size + 64 * 1024, 64 << 20));
    auto& pool = detail::BlockPool::chunks();
    for (auto& slot : slots) {
      slot.chunk.records = RecordBuffer(pool.take(room));
      if (const std::size_t bound = compressors[0].bound(room); bound != 0) {
        slot.compressed_bytes = detail::CompressedBuffer(pool.take(bound));
      }
    }
  }
  // The threads end (every chunk handed over written) before the buffers go
  // back to the pool.
  ~State() {
    pipeline.reset();
    auto& pool = detail::BlockPool::chunks();
    for (auto& slot : slots) {
      pool.give(slot.chunk.records.release());
      pool.give(slot.compressed_bytes.release());
    }
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ChunkBuffer& open() noexcept { return slots[open_slot].chunk; }

  kivo::Result<kivo::Unit, McapError> start_pipeline() {
    auto p = detail::ChunkPipeline::start(
        kSlots, [this](std::size_t i, std::size_t worker) { compress_chunk(slots[i], compressors[worker]); },
        [this](std::size_t i) {
          ChunkSlot& slot = slots[i];
          // After a failure nothing more goes out: the file ends with whole
          // chunks in order.
          if (!chunk_failed.load(std::memory_order_relaxed)) {
            auto r = slot.error ? kivo::Result<kivo::Unit, McapError>(kivo::err(*slot.error)) : write_chunk(slot);
            // A closed chunk goes to the file at once, not with the next.
            if (r.ok()) r = sink->flush();
            if (!r.ok()) {
              chunk_error = r.error();
              chunk_failed.store(true, std::memory_order_relaxed);
            }
          }
          slot.chunk.clear();
          slot.error.reset();
        });
    if (!p.ok()) return kivo::err(p.error());
    pipeline = std::move(p).value();
    open_slot = pipeline->acquire();
    return kivo::Unit{};
  }

  // Waits until every chunk handed over is written; a failure of one
  // becomes the writer's.
  kivo::Result<kivo::Unit, McapError> settle() {
    pipeline->wait_idle();
    if (chunk_error && !failed) failed = chunk_error;
    if (failed) return kivo::err(*failed);
    return kivo::Unit{};
  }

  kivo::Result<kivo::Unit, McapError> usable() {
    if (chunk_failed.load(std::memory_order_relaxed)) (void)settle();
    if (failed) return kivo::err(*failed);
    if (finished) return kivo::err(McapError{McapError::Finished{}});
    return kivo::Unit{};
  }

  // Hands `bytes` to the sink, counting and checksumming them; `crc`, when
  // given, is their CRC-32 already taken.
  kivo::Result<kivo::Unit, McapError> send(std::span<const std::uint8_t> bytes,
                                           std::optional<std::uint32_t> crc = std::nullopt) {
    std::uint32_t& section_crc = in_summary ? summary_crc : data_crc;
    section_crc = crc ? kivo_formats::digest::crc32_combine(section_crc, *crc, bytes.size())
                      : kivo_formats::digest::crc32(bytes, section_crc);
    if (auto r = sink->write(bytes); !r.ok()) return r;
    position += bytes.size();
    return kivo::Unit{};
  }
  // The records gathered in `out`, which is emptied, from the caller's
  // thread once settled. The first failure is kept and returned from then on.
  kivo::Result<kivo::Unit, McapError> emit() {
    if (failed) return kivo::err(*failed);
    auto r = send(out.bytes());
    out.clear();
    if (!r.ok()) failed = r.error();
    return r;
  }

  // The records' checksum is taken by the stage with time to spare: the
  // compression threads when chunks are stored, else the write thread
  // (compressing is the slowest stage of all).
  bool stored() const noexcept { return options.compression == Compression::None; }

  // On a compression thread, with that thread's compressor.
  void compress_chunk(ChunkSlot& slot, detail::ChunkCompressor& compressor) {
    if (stored()) slot.crc = kivo_formats::digest::crc32(slot.chunk.records.bytes(), 0);
    auto compressed = compressor.compress(slot.chunk.records.bytes(), slot.compressed_bytes);
    if (compressed.ok()) {
      slot.compressed = *compressed;
    } else {
      slot.error = compressed.error();
    }
  }

  // On the write thread: writes out a compressed chunk with its Message
  // Index records, and notes its Chunk Index.
  kivo::Result<kivo::Unit, McapError> write_chunk(ChunkSlot& slot) {
    const ChunkBuffer& c = slot.chunk;
    if (!stored()) slot.crc = kivo_formats::digest::crc32(c.records.bytes(), 0);
    const std::span<const std::uint8_t> records = c.records.bytes();
    const std::span<const std::uint8_t> compressed = slot.compressed;

    ChunkIndexRecord index{};
    index.message_start_time = c.has_messages ? c.start_time : 0;
    index.message_end_time = c.has_messages ? c.end_time : 0;
    index.chunk_start_offset = position;
    index.compressed_size = compressed.size();
    index.uncompressed_size = records.size();

    // The chunk's fields, then its records straight from where they are.
    const std::string_view compression = compression_name(options.compression);
    RecordBuffer& b = chunk_out;
    b.clear();
    b.u8(static_cast<std::uint8_t>(Opcode::Chunk));
    b.u64(8 + 8 + 8 + 4 + 4 + compression.size() + 8 + compressed.size());
    b.u64(index.message_start_time);
    b.u64(index.message_end_time);
    b.u64(records.size());
    b.u32(slot.crc);
    b.string(compression);
    b.u64(compressed.size());
    index.chunk_length = b.size() + compressed.size();
    if (auto r = send(b.bytes()); !r.ok()) return r;
    // Stored records are in the data section as they are: their checksum is
    // the chunk's.
    if (auto r = send(compressed, stored() ? std::optional(slot.crc) : std::nullopt); !r.ok()) return r;

    b.clear();
    for (const auto& [channel_id, entries] : c.index) {
      if (entries.empty()) continue;
      index.message_index_offsets[channel_id] = position + b.size();
      const auto mat = b.open_record(Opcode::MessageIndex);
      b.u16(channel_id);
      b.u32(static_cast<std::uint32_t>(entries.size() * 16));
      for (const auto& [time, offset] : entries) {
        b.u64(time);
        b.u64(offset);
      }
      b.close_record(mat);
    }
    index.message_index_length = b.size();
    chunk_indexes.push_back(std::move(index));
    return send(b.bytes());
  }

  // Hands the open chunk over and opens the next once a slot is free.
  kivo::Result<kivo::Unit, McapError> close_chunk() {
    if (open().records.size() == 0) return kivo::Unit{};
    if (auto r = usable_output(); !r.ok()) return r;
    ++stats.chunk_count;
    open_since.reset();
    pipeline->submit(open_slot);
    open_slot = pipeline->acquire();
    return kivo::Unit{};
  }

  // The first failure of the output, once it has been seen.
  kivo::Result<kivo::Unit, McapError> usable_output() {
    if (chunk_failed.load(std::memory_order_relaxed)) return settle();
    if (failed) return kivo::err(*failed);
    return kivo::Unit{};
  }

  // Closes the open chunk and waits until it is written: the output is the
  // caller's again.
  kivo::Result<kivo::Unit, McapError> flush_chunks() {
    if (auto r = close_chunk(); !r.ok()) return r;
    return settle();
  }

  // After a record went into the open chunk.
  kivo::Result<kivo::Unit, McapError> close_chunk_if_full() {
    if (open().records.size() >= options.chunk_size) return close_chunk();
    if (options.chunk_age_limit.count() > 0) {
      const auto now = options.clock();
      if (!open_since) open_since = now;
      if (now - *open_since >= options.chunk_age_limit) return close_chunk();
    }
    return kivo::Unit{};
  }

  kivo::Result<kivo::Unit, McapError> close_chunk_if_old() {
    if (!open_since || options.clock() - *open_since < options.chunk_age_limit) return kivo::Unit{};
    return close_chunk();
  }

  // Summary group: the records `put` writes, noted for its Summary Offset.
  template <class F>
  kivo::Result<kivo::Unit, McapError> group(Opcode op,
                                            std::vector<std::tuple<Opcode, std::uint64_t, std::uint64_t>>& offsets,
                                            F&& put) {
    const std::uint64_t start = position;
    put();
    if (out.size() == 0) return kivo::Unit{};
    offsets.emplace_back(op, start, out.size());
    return emit();
  }

  kivo::Result<kivo::Unit, McapError> write_summary() {
    if (auto r = flush_chunks(); !r.ok()) return r;
    // Data End closes the data section and carries its checksum.
    const auto at = out.open_record(Opcode::DataEnd);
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
    summary_crc = kivo_formats::digest::crc32(out.bytes(), summary_crc);
    in_summary = false;  // what follows is in neither checksum
    out.u32(summary_crc);
    out.raw(detail::kMagic);
    if (auto e = emit(); !e.ok()) return e;
    if (auto f = sink->flush(); !f.ok()) {
      failed = f.error();
      return f;
    }
    return kivo::Unit{};
  }
};

Writer::Writer(std::unique_ptr<State> state) : s_(std::move(state)) {}

Writer::~Writer() {
  if (s_ && !s_->finished && !s_->failed) (void)finish();
}

kivo::Result<std::unique_ptr<Writer>, McapError> Writer::create(std::unique_ptr<ByteSink> sink, WriterOptions options) {
  auto state = std::make_unique<State>(std::move(sink), std::move(options));
  state->out.raw(detail::kMagic);
  const auto at = state->out.open_record(Opcode::Header);
  state->out.string(state->options.profile);
  state->out.string(state->options.library);
  state->out.close_record(at);
  if (auto r = state->emit(); !r.ok()) return kivo::err(r.error());
  if (auto r = state->sink->flush(); !r.ok()) return kivo::err(r.error());
  if (auto r = state->start_pipeline(); !r.ok()) return kivo::err(r.error());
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
  SchemaRecord s{static_cast<std::uint16_t>(s_->schemas.size() + 1), std::string(name), std::string(encoding),
                 std::vector<std::uint8_t>(data.begin(), data.end())};
  put_schema(s_->open().records, s);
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
  put_channel(s_->open().records, c);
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
  ChunkBuffer& c = st.open();
  c.index[m.channel_id].emplace_back(m.log_time, c.records.size());
  // The record's fixed fields in one piece, then the message's bytes.
  std::uint8_t head[1 + 8 + 2 + 4 + 8 + 8];
  std::uint8_t* p = head;
  *p++ = static_cast<std::uint8_t>(Opcode::Message);
  p = RecordBuffer::put_le<std::uint64_t>(p, 2 + 4 + 8 + 8 + m.data.size());
  p = RecordBuffer::put_le(p, m.channel_id);
  p = RecordBuffer::put_le(p, m.sequence);
  p = RecordBuffer::put_le(p, m.log_time);
  (void)RecordBuffer::put_le(p, m.publish_time);
  c.records.append(head, sizeof head);
  c.records.raw(m.data);

  if (!c.has_messages) {
    c.start_time = c.end_time = m.log_time;
    c.has_messages = true;
  } else {
    c.start_time = std::min(c.start_time, m.log_time);
    c.end_time = std::max(c.end_time, m.log_time);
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

kivo::Result<kivo::Unit, McapError> Writer::close_chunk_if_due() {
  if (auto r = s_->usable(); !r.ok()) return r;
  return s_->close_chunk_if_old();
}

kivo::Result<kivo::Unit, McapError> Writer::write_metadata(std::string_view name, const MetadataMap& metadata) {
  if (auto r = s_->usable(); !r.ok()) return r;
  if (auto r = s_->flush_chunks(); !r.ok()) return r;
  const std::uint64_t offset = s_->position;
  const auto at = s_->out.open_record(Opcode::Metadata);
  s_->out.string(name);
  s_->out.string_map(metadata);
  s_->out.close_record(at);
  const std::uint64_t length = s_->out.size();
  if (auto r = s_->emit(); !r.ok()) return r;
  if (auto r = s_->sink->flush(); !r.ok()) {
    s_->failed = r.error();
    return r;
  }
  s_->metadata_indexes.push_back({offset, length, std::string(name)});
  ++s_->stats.metadata_count;
  return kivo::Unit{};
}

kivo::Result<Statistics, McapError> Writer::finish() {
  if (auto r = s_->usable(); !r.ok()) return kivo::err(r.error());
  auto r = s_->write_summary();
  s_->finished = true;
  if (!r.ok()) return kivo::err(r.error());
  return s_->stats;
}

bool Writer::finished() const noexcept { return s_->finished; }

bool Writer::output_failed() const noexcept {
  return s_->failed.has_value() || s_->chunk_failed.load(std::memory_order_relaxed);
}

std::unique_ptr<ByteSink> Writer::take_sink() {
  if (!s_->finished) return nullptr;
  return std::move(s_->sink);
}

const Statistics& Writer::statistics() const noexcept { return s_->stats; }

}  // namespace kivo_mcap
