/*
 * Looks up JSON Schema text by schema id in a table that the first lookup builds and later ones
 * only read. Each build is counted in an atomic that tests read through schema_registry_builds().
 */
#include "kivo_recording/schema_registry/schema_registry.hpp"

#include <atomic>
#include <string>
#include <unordered_map>

#include "build_count.hpp"
#include "kivo_core/json_schema.hpp"
#include "kivo_recording/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_recording {
namespace {

std::atomic<std::size_t> g_builds{0};

using Texts = std::unordered_map<std::uint16_t, std::string>;

Texts build() {
  g_builds.fetch_add(1, std::memory_order_relaxed);
  Texts texts;
  const auto documents = kivo_core::all_json_schemas();
  texts.reserve(documents.size());
  for (const auto& [id, document] : documents) {
    auto text = kivo_core::json_schema_text(document);
    if (!text.ok()) {
      KIVO_WARN(log_target::kSchemaRegistry,
                "Failed to serialize JSON Schema to string, skipping schema_id=0x{:04X} error={}", id, text.error());
      // One bad schema does not fail the build; get() then answers nullopt for its id, as for an
      // unknown one.
      continue;
    }
    texts.emplace(id, std::move(text).value());
  }
  return texts;
}

}  // namespace

std::optional<std::string_view> SchemaRegistry::get(std::uint16_t schema_id) {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static const auto& texts = *new Texts(build());
  const auto it = texts.find(schema_id);
  if (it == texts.end()) return std::nullopt;
  // The view points into the table's own string, which is neither changed nor freed after the
  // build, so callers may keep it.
  return std::string_view(it->second);
}

namespace detail {
std::size_t schema_registry_builds() noexcept { return g_builds.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace kivo_recording
