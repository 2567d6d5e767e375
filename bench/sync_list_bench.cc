// Matching file paths against a tree's chosen paths: the sync engine, the
// peer handlers and the receivers ask this once per file.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kernel/status/sync_list.h"

namespace {

// n chosen folders two levels deep, and probes half inside, half outside.
void Fill(int n, yt::PathTrie* trie, std::vector<std::string>* probes) {
  for (int i = 0; i < n; i++) {
    std::string folder = "/projects/p" + std::to_string(i) + "/src/";
    trie->Add(folder);
    probes->push_back(folder + "module/file" + std::to_string(i) + ".cc/");
    probes->push_back("/projects/q" + std::to_string(i) + "/src/file.cc/");
  }
}

void BM_TrieMatch(benchmark::State& state) {
  yt::PathTrie trie;
  std::vector<std::string> probes;
  Fill(static_cast<int>(state.range(0)), &trie, &probes);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(trie.Match(probes[i]));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrieMatch)->Arg(10)->Arg(1000);

}  // namespace
