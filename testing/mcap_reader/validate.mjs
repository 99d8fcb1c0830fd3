// Checks an MCAP file with the reference reader and prints what it found as
// one JSON object. Exit status 0 when the file is valid, 1 when not.
//
//   node validate.mjs [--stream] FILE...
//
// One JSON line per file, in order; exit status 1 when any is not valid.
//
// With --stream, only the streaming pass, as a reader of a file still being
// written (or left by a killed writer) reads it: every whole record up to
// where the file ends, which may be within a record and before the closing
// magic ("truncated" in the report); any other error fails.
//
// Otherwise three passes: a streaming pass over every record (chunk CRCs checked, the
// chunks decompressed with LZ4 or Zstandard), the CRC of the data section
// recomputed from the file's bytes against the Data End record, and the
// indexed reader (summary CRC checked), whose messages must match the
// streaming pass.
import { readFile, open } from "node:fs/promises";
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { FileHandleReadable } from "@mcap/nodejs";
import { loadDecompressHandlers } from "@mcap/support";
import { crc32 } from "@foxglove/crc";

const streamOnly = process.argv[2] === "--stream";
const files = process.argv.slice(streamOnly ? 3 : 2);
const decompressHandlers = await loadDecompressHandlers();

async function check(file) {
  const out = { valid: false, errors: [] };
  const fail = (stage, e) => out.errors.push({ stage, message: String(e?.message ?? e) });
  let bytes;
  try {
    bytes = new Uint8Array(await readFile(file));
  } catch (e) {
    fail("read", e);
  }

  let dataEnd;
  if (bytes) {
    const stream = {
      header: null,
      schemas: [],
      channels: [],
      metadata: [],
      messages: [],
      chunks: [],
      statistics: null,
      data_end_crc: null,
      footer: null,
    };
    out.stream = stream;
    try {
      const reader = new McapStreamReader({ includeChunks: true, decompressHandlers, validateCrcs: true });
      reader.append(bytes);
      let record;
      while ((record = reader.nextRecord())) {
        switch (record.type) {
          case "Header":
            stream.header = { profile: record.profile, library: record.library };
            break;
          case "Schema":
            stream.schemas.push({
              id: record.id,
              name: record.name,
              encoding: record.encoding,
              data: new TextDecoder().decode(record.data),
            });
            break;
          case "Channel":
            stream.channels.push({
              id: record.id,
              schema_id: record.schemaId,
              topic: record.topic,
              message_encoding: record.messageEncoding,
              metadata: Object.fromEntries(record.metadata),
            });
            break;
          case "Message":
            stream.messages.push({
              channel_id: record.channelId,
              sequence: record.sequence,
              log_time: String(record.logTime),
              publish_time: String(record.publishTime),
              data: new TextDecoder().decode(record.data),
            });
            break;
          case "Chunk":
            stream.chunks.push({ compression: record.compression, uncompressed_size: String(record.uncompressedSize) });
            break;
          case "Metadata":
            stream.metadata.push({ name: record.name, metadata: Object.fromEntries(record.metadata) });
            break;
          case "Statistics":
            stream.statistics = {
              message_count: String(record.messageCount),
              schema_count: record.schemaCount,
              channel_count: record.channelCount,
              metadata_count: record.metadataCount,
              chunk_count: record.chunkCount,
              channel_message_counts: Object.fromEntries(
                [...record.channelMessageCounts].map(([k, v]) => [k, String(v)]),
              ),
            };
            break;
          case "DataEnd":
            stream.data_end_crc = record.dataSectionCrc;
            break;
          case "Footer":
            stream.footer = { summary_start: String(record.summaryStart), summary_crc: record.summaryCrc };
            break;
          default:
            break;
        }
      }
      if (streamOnly) {
        out.truncated = !reader.done();
      } else if (!reader.done()) {
        throw new Error("file ends before its closing magic");
      }
    } catch (e) {
      fail("stream", e);
    }
  }

  if (bytes && !streamOnly) {
    // The data section runs from the file's start to the Data End record,
    // which sits just before the summary (or the footer without one).
    try {
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const footerAt = bytes.byteLength - 8 - (1 + 8 + 20);
      const summaryStart = view.getBigUint64(footerAt + 9, true);
      const dataEndAt = Number(summaryStart !== 0n ? summaryStart : BigInt(footerAt)) - (1 + 8 + 4);
      if (dataEndAt < 0 || bytes[dataEndAt] !== 0x0f) throw new Error("no Data End record before the summary");
      dataEnd = view.getUint32(dataEndAt + 9, true);
      const computed = crc32(bytes.subarray(0, dataEndAt));
      out.data_section_crc = { stored: dataEnd, computed };
      if (dataEnd !== 0 && dataEnd !== computed) {
        throw new Error(`Incorrect data section CRC ${computed} (expected ${dataEnd})`);
      }
    } catch (e) {
      fail("data_section_crc", e);
    }

    let handle;
    try {
      handle = await open(file, "r");
      const reader = await McapIndexedReader.Initialize({ readable: new FileHandleReadable(handle), decompressHandlers });
      let count = 0;
      for await (const message of reader.readMessages({ validateCrcs: true })) {
        void message;
        count++;
      }
      out.indexed = {
        message_count: count,
        chunk_indexes: reader.chunkIndexes.length,
        metadata_indexes: reader.metadataIndexes.length,
        topics: [...reader.channelsById.values()].map((c) => c.topic),
      };
      if (count !== out.stream.messages.length) {
        throw new Error(`indexed reader found ${count} messages, the stream ${out.stream.messages.length}`);
      }
    } catch (e) {
      fail("indexed", e);
    } finally {
      await handle?.close();
    }
  }

  out.valid = out.errors.length === 0;
  return out;
}

let allValid = true;
for (const file of files) {
  const out = await check(file);
  allValid &&= out.valid;
  process.stdout.write(JSON.stringify(out) + "\n");
}
// The exit status without process.exit(), which would cut a long report
// written to a pipe short.
process.exitCode = allValid ? 0 : 1;
