// Speed of reading a shell command before it runs: the classifier runs for
// every command an agent proposes, on the request thread, so a typical
// command must cost microseconds.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/hostile_inputs.hpp"
#include "bench/typical_commands.hpp"
#include "core/action/path_class.hpp"
#include "core/action/shell/classifier.hpp"
#include "core/action/shell/words.hpp"

namespace {

using korva::bench::typical_commands;

void BM_ClassifyTypicalCommand(benchmark::State& state) {
  const std::string& command = typical_commands()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(command.substr(0, 40));
  for (auto _ : state) benchmark::DoNotOptimize(korva::classify_shell_command(command));
}
BENCHMARK(BM_ClassifyTypicalCommand)->DenseRange(0, 19)->Unit(benchmark::kMicrosecond);

void BM_ClassifyAllTwentyCommands(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& command : typical_commands()) benchmark::DoNotOptimize(korva::classify_shell_command(command));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(typical_commands().size()));
}
BENCHMARK(BM_ClassifyAllTwentyCommands)->Unit(benchmark::kMicrosecond);

// About 10 KB of a script-like command: many simple commands, pipes,
// quotes and paths.
std::string ten_kb_command() {
  std::string out;
  int i = 0;
  while (out.size() < 10 * 1024) {
    out += "mkdir -p out/" + std::to_string(i) + " && cp \"src/file " + std::to_string(i) +
           ".txt\" out/ | tee -a build.log; grep -n 'TODO\\|FIXME' src/*.py > todo.txt; ";
    ++i;
  }
  return out;
}

void BM_ClassifyTenKilobytes(benchmark::State& state) {
  const std::string command = ten_kb_command();
  for (auto _ : state) benchmark::DoNotOptimize(korva::classify_shell_command(command));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(command.size()));
}
BENCHMARK(BM_ClassifyTenKilobytes)->Unit(benchmark::kMicrosecond);

void BM_ClassifyOneMegabyte(benchmark::State& state) {
  std::string command;
  while (command.size() < (1u << 20)) command += "cat a.txt | grep x > b.txt; ";
  for (auto _ : state) benchmark::DoNotOptimize(korva::classify_shell_command(command));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(command.size()));
}
BENCHMARK(BM_ClassifyOneMegabyte)->Unit(benchmark::kMillisecond);

// The hardest shapes: a decision does not read a command past 64 KiB (it is
// unreadable at once), so the reader's worst is the first 64 KiB of each
// shape, which must be read well inside the 100 ms a whole decision may take.
void BM_ClassifyHostileCommand(benchmark::State& state) {
  const korva::bench::HostileCommand& hostile = korva::bench::hostile_commands()[static_cast<std::size_t>(state.range(0))];
  const std::string command = hostile.command.substr(0, 64 * 1024);
  state.SetLabel(hostile.name);
  for (auto _ : state) benchmark::DoNotOptimize(korva::classify_shell_command(command));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(command.size()));
}
BENCHMARK(BM_ClassifyHostileCommand)
    ->DenseRange(0, static_cast<int>(korva::bench::hostile_commands().size()) - 1)
    ->Unit(benchmark::kMillisecond);

void BM_ClassifyPath(benchmark::State& state) {
  korva::ScopeContext context{{"c:/work/app"}, "c:/users/ann", "c:/work/app/src"};
  for (auto _ : state) benchmark::DoNotOptimize(korva::classify_path("C:\\work\\app\\src\\main.rs", context));
}
BENCHMARK(BM_ClassifyPath)->Unit(benchmark::kMicrosecond);

void BM_CommandLeavesProject(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(korva::command_leaves_project("cd .. && cd src && npm test", "C:\\work\\app", std::nullopt));
  }
}
BENCHMARK(BM_CommandLeavesProject)->Unit(benchmark::kMicrosecond);

}  // namespace
