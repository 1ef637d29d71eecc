// The example application kvtread, run against a scenario: its reading
// loop prints every buffer that the scenario implies.
#include "client_e2e.h"

namespace {

using namespace kvtclient;

TEST_F(ClientTest, TheExampleReadsTheScenariosBuffers) {
  kvttest::Peer app(kvttest::BinPath("kvtread"), {"1", "3", "CPU", "MEM"}, {ScenarioEnv(RisingCpu())});
  EXPECT_EQ(app.End(), 0) << app.child.Out() << app.child.Err();
  EXPECT_EQ(SanitizerReports(app.child.Err()), "");
  // The library's lines, then the records of each buffer: the CPU group's
  // birth and data, MEM's birth and its value (0) every time.
  EXPECT_EQ(app.child.Out(),
            "enter kvtapistart\n"
            "kvtapistart KvtRetCode=0\n"
            "clientsem open=0\n"
            "serversem open=0\n"
            "shared mem open=0\n"
            "buffer 1: 38 bytes, 2000000 ticks: 01 00 03 00 00 00 00 00 03 00 05 00 00 00 01 00 05 00 00 00 00 00 "
            "05 00 00 00 00 00 ff ff\n"
            "buffer 2: 22 bytes, 1000000 ticks: 03 00 07 00 00 00 05 00 00 00 00 00 ff ff\n"
            "buffer 3: 16 bytes, 1000000 ticks: 05 00 00 00 00 00 ff ff\n"
            "stopped: 0\n");
}

TEST_F(ClientTest, TheExampleSaysHowToCallIt) {
  kvttest::Peer app(kvttest::BinPath("kvtread"), {"1"});
  EXPECT_EQ(app.End(), 2);
  EXPECT_EQ(app.child.Err(), "usage: kvtread SECONDS COUNT [GROUP...]\n       kvtread --version\n");
}

}  // namespace
