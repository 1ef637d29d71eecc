// The counters a chart draws: a name such as "CPU/user" or "THD#12/user
// time" resolved against the catalogue, and the node's readings taken from
// each stream as the log goes by, broken where the node was not alive or
// its value is not known.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalog.h"
#include "reading.h"
#include "stream.h"

namespace kvtdump {

struct Point {
  double dSeconds;  // elapsed at the stamp of the stream
  double dValue;    // the reading
};

struct Series {
  std::string name;   // as given: "CPU#3/user"
  std::string label;  // for the legend: "CPU#3/user (%)"
  const kvt::Group *pGroup = nullptr;
  const kvt::Counter *pCounter = nullptr;  // into pGroup->counters
  bool bInstance = false;                  // GROUP#N: an instance, not the group's node
  uint16_t usInstance = 0;                 // N
  kvt::Measure measure = kvt::Measure::Level;
  std::vector<std::vector<Point>> segments;  // each one an unbroken line

  // Following the node through the log.
  bool bSeen = false;        // the log held the node: a birth or a data record of it
  bool bAlive = false;       // born (or seen in a data record) and not dead since
  bool bLevelKnown = false;  // a level counter: dLevel holds its value
  double dLevel = 0;
  bool bOpen = false;  // the last segment goes on with the next point
  // The group's live instances: a share of its own node, which sums them,
  // is drawn per instance, as the table shows it.
  unsigned uInstances = 0;
};

// Resolves name against the catalogue. Group and counter names are matched
// exactly, else ignoring case. False with *pWhy naming it and listing what
// is there: the groups for an unknown group, the group's counters for an
// unknown counter.
bool ResolveSeries(const kvt::Catalog &catalog, const std::string &name, Series *pSeries, std::string *pWhy);

// The node a series follows, for messages: "instance 3 of CPU", "group MEM".
std::string NodeName(const Series &series);

// One decoded stream whose stamp is dSeconds into the log: a point for
// every series whose node is alive in it (0 for a difference counter
// without a data record, the last value for a level).
void AddStream(std::vector<Series> *pSeries, const kvt::Stream &stream, double dSeconds, uint32_t ulHz);

// Nodes alive before the log's first stream (an archive's later part):
// their series are alive, and their groups' instances counted.
void PrimeSeries(std::vector<Series> *pSeries, const std::vector<kvt::Node> &nodes);

// A damaged stream (what of it could be decoded): no points, every line is
// broken, and levels are unknown until their next data record, as the
// damage may have hidden a change. Births and deaths before the damage
// still count.
void AddDamage(std::vector<Series> *pSeries, const kvt::Stream &partial);

}  // namespace kvtdump
