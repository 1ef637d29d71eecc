// The delta encoder's cost per node beside a bare loop that compares and
// copies the same counter areas: 10,000 and 100,000 instance nodes of 64
// counter bytes, a tenth of them changed before every pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "os2kvt.h"
#include "textblock.h"

namespace {

constexpr ULONG kCounters = 16;              // kind-0 counters of 4 bytes
constexpr ULONG kArea = kCounters * 4;       // counter bytes per node
constexpr ULONG kDataLen = DBH_LEN + kArea;  // data block with its header
constexpr USHORT kGroup = 3;                 // the block id's group
constexpr int kDiskSlot = 15;                // "DISK 01": record type 15, no name area
constexpr ULONG kEvery = 10;                 // one node in kEvery changes per pass

struct Figures {
  double dEncodeNs = 0;  // per node
  double dBareNs = 0;
};
std::map<long, Figures> g_figures;  // by node count; written by the benchmarks, read by main

using Bytes = std::vector<BYTE>;

// A text block of culName entries of the same kind and size, each named "n".
Bytes TextBlock(USHORT usInstance, ULONG culName, ULONG ulKind, USHORT usSize) {
  return kvttest::BuildTextBlock(kGroup, usInstance, Group[kDiskSlot].pszName,
                                 std::vector<kvttest::TextEntry>(culName, {ulKind, usSize, "n"}));
}

// cNodes instance nodes of one group, their data blocks side by side, all
// births already streamed, so that each pass reports only changes.
struct Bed {
  Bytes groupTxt;
  Bytes data;
  Bytes delta;
  ULONG cNodes = 0;

  explicit Bed(ULONG n) : groupTxt(TextBlock(0, kCounters, TBN_FL_CT_CNT, 4)), data(size_t{n} * kDataLen, 0) {
    // The shared buffer of KVT_DELTADATA_SIZE holds the changes of 10,000
    // nodes; 100,000 would need 660,000 bytes a pass (and 800,000 for their
    // births), so the benchmark gives the encoder a buffer that fits them.
    size_t cbDelta = std::max<size_t>(KVT_DELTADATA_SIZE, size_t{n} * 8 + n / kEvery * (2 + kArea) + 16);
    delta.assign(cbDelta, 0);
    Server.pDeltaData = delta.data();
    Server.ulBufSize = static_cast<ULONG>(cbDelta);
    ResetRegistry();
    Group[kDiskSlot].enabled = 1;
    for (ULONG i = 0; i < n; ++i) {
      BYTE *pDbh = data.data() + size_t{i} * kDataLen;
      PVWDBH dbh{kDataLen, {static_cast<USHORT>(i + 1), kGroup}, PVW_DB_NOCONFIG, 0, 0, 0};
      memcpy(pDbh, &dbh, sizeof dbh);
      Bytes inst = TextBlock(static_cast<USHORT>(i + 1), 1, 0, 0);
      auto *pInst = static_cast<PVWTBH *>(malloc(inst.size()));  // owned by the node
      if (pInst == nullptr) abort();
      memcpy(pInst, inst.data(), inst.size());
      NODE *pNode = nullptr;
      if (AddNode(NODE_LIVE, reinterpret_cast<PVWTBH *>(groupTxt.data()), static_cast<ULONG>(groupTxt.size()),
                  reinterpret_cast<PVWDBH *>(pDbh), kDataLen, pInst, static_cast<ULONG>(inst.size()), &pNode) != 0)
        abort();
      pNode->Bid.bdd.usInstance = static_cast<USHORT>(i + 1);
      pNode->Bid.bdd.usGroup = kGroup;
    }
    cNodes = n;
    EncodeDeltas(1000, 0);  // the births
  }
  ~Bed() { FreeRegistry(); }

  // The same change before every pass of either loop.
  void Touch() {
    for (ULONG i = 0; i < cNodes; i += kEvery) {
      ULONG *pul = reinterpret_cast<ULONG *>(data.data() + size_t{i} * kDataLen + DBH_LEN);
      ++*pul;
    }
  }
};

// The per-node time of the loop, set as a counter; returned for the ratio.
template <class Pass>
double Run(benchmark::State &state, Bed &bed, Pass pass) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bed.Touch();
    pass();
    benchmark::ClobberMemory();
  }
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  double dNs = ns / static_cast<double>(state.iterations()) / bed.cNodes;
  state.counters["ns_per_node"] = dNs;
  state.counters["nodes"] = bed.cNodes;
  return dNs;
}

void BM_Encode(benchmark::State &state) {
  Bed bed(static_cast<ULONG>(state.range(0)));
  ULONG ulTime = 1000;
  g_figures[state.range(0)].dEncodeNs = Run(state, bed, [&] {
    EncodeDeltas(ulTime + 1000, ulTime);
    ulTime += 1000;
  });
  ULONG ulLen;
  memcpy(&ulLen, Server.pDeltaData, sizeof ulLen);
  state.counters["stream_bytes"] = ulLen;
}

// What the encoder does at the least: for every node a comparison and a copy
// into the snapshot, and the changed areas written out behind a record code.
void BM_BareCompareCopy(benchmark::State &state) {
  Bed bed(static_cast<ULONG>(state.range(0)));
  g_figures[state.range(0)].dBareNs = Run(state, bed, [&] {
    PBYTE pOut = Server.pDeltaData + 8;
    for (NODE *pNode = Collect.sQ.pNext; pNode != &Collect.sQ; pNode = pNode->pNext) {
      ULONG cb = pNode->ulDataBlkLen - DBH_LEN;
      if (memcmp(pNode->pCurrData, pNode->pPrevData, cb) != 0) {
        memcpy(pOut, &pNode->usRecType, 2);
        memcpy(pOut + 2, pNode->pCurrData, cb);
        pOut += 2 + cb;
      }
      memcpy(pNode->pPrevData, pNode->pCurrData, cb);
    }
    benchmark::DoNotOptimize(pOut);
  });
}

BENCHMARK(BM_BareCompareCopy)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto &[cNodes, f] : g_figures) {
    if (f.dEncodeNs > 0 && f.dBareNs > 0)
      printf(
          "%ld nodes, 1 in %lu changed: encoder %.2f ns/node, compare-and-copy %.2f ns/node = %.2fx (goal: "
          "within 1.5x)\n",
          cNodes, static_cast<unsigned long>(kEvery), f.dEncodeNs, f.dBareNs, f.dEncodeNs / f.dBareNs);
  }
  return 0;
}
