// One read-modify-write of the settings, as outcome recording does it (load, change a
// counter, save), on a settings file whose other members grow from 1 KiB to 10 MiB, in two
// shapes. The save flushes the file and its directory to the storage device, which is part
// of the cost. Then the same under the settings lock (update_sync_settings), and the lock
// alone.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/settings.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

namespace {

using Json = nlohmann::ordered_json;

enum class Shape { records, members };

// About `bytes` of other members in the pretty rendering's layout. `records`: one array of
// small records, the shape a history kept by another part of the tool might have.
// `members`: that many top-level members of short texts, one object as wide as it gets
// (written as text: building it through ordered_json would itself take quadratic time).
std::string other_members(std::size_t bytes, Shape shape) {
  if (shape == Shape::members) {
    std::string text = "{";
    for (std::size_t i = 0; text.size() < bytes; ++i)
      text += "\n  \"member" + std::to_string(i) + "\": \"value " + std::to_string(i) + "\",";
    text.back() = '\n';
    return text + "}";
  }
  Json history = Json::array();
  std::size_t written = 0;
  for (std::size_t i = 0; written < bytes; ++i) {
    Json entry = {{"id", i},
                  {"path", "/home/user/notes/" + std::to_string(i) + ".md"},
                  {"tags", {"work", "draft"}},
                  {"pinned", i % 7 == 0}};
    written += entry.dump(2).size() + 8;
    history.push_back(std::move(entry));
  }
  return Json{{"theme", "dark"}, {"history", std::move(history)}}.dump(2);
}

void BM_LoadChangeSave(benchmark::State& state) {
  const ozk::test::TempDir home;
  const ozk::test::ScopedEnv env("OZK_HOME", ozk::path_to_text(home.path()));
  const auto shape = static_cast<Shape>(state.range(0));
  const auto bytes = static_cast<std::size_t>(state.range(1));
  std::ofstream(home.path() / "settings.json") << other_members(bytes, shape);
  if (!ozk::save_sync_settings({})) {
    state.SkipWithError("the first save failed");
    return;
  }
  for (auto _ : state) {
    ozk::SyncSettings settings = ozk::load_sync_settings();
    ++settings.consecutive_failures;
    if (!ozk::save_sync_settings(settings)) {
      state.SkipWithError("a save failed");
      return;
    }
  }
  const auto file_size = std::filesystem::file_size(home.path() / "settings.json");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_size));
  state.counters["file_KiB"] = static_cast<double>(file_size) / 1024;
  state.SetComplexityN(static_cast<std::int64_t>(file_size));
  state.SetLabel(shape == Shape::records ? "array of records" : "top-level members");
}

BENCHMARK(BM_LoadChangeSave)
    ->ArgsProduct({{static_cast<int>(Shape::records), static_cast<int>(Shape::members)},
                   {1 << 10, 16 << 10, 256 << 10, 1 << 20, 4 << 20, 10 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same read-modify-write through update_sync_settings, which holds the settings lock
// around it: the difference to BM_LoadChangeSave at the same size is what the lock costs.
void BM_UpdateSyncSettings(benchmark::State& state) {
  const ozk::test::TempDir home;
  const ozk::test::ScopedEnv env("OZK_HOME", ozk::path_to_text(home.path()));
  const auto shape = static_cast<Shape>(state.range(0));
  const auto bytes = static_cast<std::size_t>(state.range(1));
  std::ofstream(home.path() / "settings.json") << other_members(bytes, shape);
  for (auto _ : state) {
    if (!ozk::update_sync_settings([](ozk::SyncSettings& s) { ++s.consecutive_failures; })) {
      state.SkipWithError("an update failed");
      return;
    }
  }
  state.SetLabel(shape == Shape::records ? "array of records" : "top-level members");
}

BENCHMARK(BM_UpdateSyncSettings)
    ->ArgsProduct({{static_cast<int>(Shape::records)}, {1 << 10, 16 << 10, 256 << 10}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The lock alone: open the lock file, flock, unlock, close.
void BM_SettingsLockAlone(benchmark::State& state) {
  const ozk::test::TempDir home;
  const ozk::test::ScopedEnv env("OZK_HOME", ozk::path_to_text(home.path()));
  for (auto _ : state) {
    if (!ozk::SettingsLock::acquire()) {
      state.SkipWithError("the lock failed");
      return;
    }
  }
}

BENCHMARK(BM_SettingsLockAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
