// Resolving chart counters and taking the series' points from decoded streams.
#include "series.h"

#include "disks.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace kvtdump {

namespace {

// "N" of "GROUP#N": digits only, at most 65535.
bool ParseInstance(const std::string &text, uint16_t *pus) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned long ul = strtoul(text.c_str(), nullptr, 10);
  if (ul > 0xFFFF) return false;
  *pus = static_cast<uint16_t>(ul);
  return true;
}

// "cpuN" (any case), as the kernel names a processor: CPU's instance N+1.
bool ParseProcessor(const std::string &text, uint16_t *pus) {
  uint16_t usCpu = 0;
  if (text.size() < 4 || strncasecmp(text.c_str(), "cpu", 3) != 0 || !ParseInstance(text.substr(3), &usCpu) ||
      usCpu == 0xFFFF)
    return false;
  *pus = static_cast<uint16_t>(usCpu + 1);
  return true;
}

// The group part of a counter name: "CPU", "vda" (a disk's device), "cpu2"
// or "CPU#3". A name that is itself in the catalogue wins over reading a
// processor or a "#N" off it.
const kvt::Group *FindGroup(const kvt::Catalog &catalog, const std::string &part, bool *pbInstance,
                            uint16_t *pusInstance) {
  *pbInstance = false;
  if (const kvt::Group *pg = catalog.Find(part)) return pg;
  if (ParseProcessor(part, pusInstance)) {
    const kvt::Group *pg = catalog.ByName("CPU");
    *pbInstance = pg != nullptr;
    return pg;
  }
  size_t at = part.rfind('#');
  if (at == std::string::npos || !ParseInstance(part.substr(at + 1), pusInstance)) return nullptr;
  const kvt::Group *pg = catalog.Find(part.substr(0, at));
  // Instance 0 is the group's own node.
  *pbInstance = pg != nullptr && *pusInstance != 0;
  return pg;
}

// Exactly, else ignoring case, as groups are found; a disk's counter also
// without its device's name ("reads" of "vda reads").
const kvt::Counter *FindCounter(const kvt::Group &group, const std::string &name) {
  for (const kvt::Counter &c : group.counters)
    if (c.name == name) return &c;
  for (const kvt::Counter &c : group.counters)
    if (strcasecmp(c.name.c_str(), name.c_str()) == 0) return &c;
  const std::string device = kvt::DeviceName(group);
  if (device.empty()) return nullptr;
  const std::string full = device + " " + name;
  for (const kvt::Counter &c : group.counters)
    if (strcasecmp(c.name.c_str(), full.c_str()) == 0) return &c;
  return nullptr;
}

std::string CounterNames(const kvt::Group &group) {
  std::string s;
  for (const kvt::Counter &c : group.counters) {
    if (c.name.empty() || kvt::ValueBytes(c.ulKind) == 0) continue;
    if (!s.empty()) s += ", ";
    s += "\"" + c.name + "\"";
  }
  return s.empty() ? "none with values" : s;
}

bool Matches(const Series &s, const kvt::Record &r) {
  if (r.pGroup != s.pGroup) return false;
  if (r.type == kvt::RecordType::Data && !r.bKnown) return false;
  if (!s.bInstance) return r.ulBid == 0;
  return r.ulBid != 0 && (r.ulBid & 0xFFFF) == s.usInstance;
}

void Break(Series *ps) { ps->bOpen = false; }

void Add(Series *ps, double dSeconds, double dValue) {
  if (!ps->bOpen) {
    ps->segments.emplace_back();
    ps->bOpen = true;
  }
  ps->segments.back().push_back(Point{dSeconds, dValue});
}

void Born(Series *ps) {
  // A birth while alive is a new life of the instance number: its own line.
  Break(ps);
  ps->bAlive = true;
  ps->bLevelKnown = false;
}

// Births (bBirths) or deaths of the group's instances in the stream.
void CountInstances(Series *ps, const kvt::Stream &stream, bool bBirths) {
  const kvt::RecordType type = bBirths ? kvt::RecordType::Birth : kvt::RecordType::Death;
  for (const kvt::Record &r : stream.records) {
    if (r.pGroup != ps->pGroup || r.type != type || (r.ulBid & 0xFFFF) == 0) continue;
    if (bBirths) {
      ++ps->uInstances;
    } else if (ps->uInstances != 0) {
      --ps->uInstances;
    }
  }
}

void Died(Series *ps) {
  Break(ps);
  ps->bAlive = false;
  ps->bLevelKnown = false;
}

}  // namespace

bool ResolveSeries(const kvt::Catalog &catalog, const std::string &name, Series *pSeries, std::string *pWhy) {
  // Group and counter names may both hold '/': the first split that names a
  // group and one of its counters is taken, else the first that names a group.
  const kvt::Group *pFirstGroup = nullptr;
  std::string firstCounter;
  for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
    bool bInstance = false;
    uint16_t usInstance = 0;
    const kvt::Group *pg = FindGroup(catalog, name.substr(0, at), &bInstance, &usInstance);
    if (pg == nullptr) continue;
    std::string counter = name.substr(at + 1);
    const kvt::Counter *pc = FindCounter(*pg, counter);
    if (pc == nullptr) {
      if (pFirstGroup == nullptr) {
        pFirstGroup = pg;
        firstCounter = counter;
      }
      continue;
    }
    if (kvt::ValueBytes(pc->ulKind) == 0) {
      *pWhy = "--counter \"" + name + "\": counter \"" + counter + "\" of " + pg->name + " is of kind " +
              std::to_string(pc->ulKind) + ", which carries no value in the log; its counters are " + CounterNames(*pg);
      return false;
    }
    pSeries->name = name;
    pSeries->pGroup = pg;
    pSeries->pCounter = pc;
    pSeries->bInstance = bInstance;
    pSeries->usInstance = usInstance;
    pSeries->measure = kvt::MeasureIn(*pg, *pc);
    const char *pszUnit = kvt::UnitOf(pSeries->measure);
    pSeries->label = *pszUnit != '\0' ? name + " (" + pszUnit + ")" : name;
    return true;
  }
  if (pFirstGroup != nullptr) {
    *pWhy = "--counter \"" + name + "\": " + pFirstGroup->name + " has no counter \"" + firstCounter +
            "\"; its counters are " + CounterNames(*pFirstGroup);
  } else if (name.find('/') == std::string::npos) {
    *pWhy = "--counter \"" + name + "\": not GROUP/COUNTER, cpuN/COUNTER or GROUP#N/COUNTER; the groups are " +
            catalog.Names();
  } else {
    *pWhy = "--counter \"" + name + "\": no such group; the groups are " + catalog.Names();
  }
  return false;
}

std::string NodeName(const Series &series) {
  if (!series.bInstance) return "group " + series.pGroup->name;
  return "instance " + std::to_string(series.usInstance) + " of " + series.pGroup->name;
}

void AddStream(std::vector<Series> *pSeries, const kvt::Stream &stream, double dSeconds, uint32_t ulHz) {
  std::vector<kvt::Reading> readings;
  for (Series &s : *pSeries) {
    if (stream.bNewCollection) {
      Died(&s);  // the daemon's list starts afresh
      s.uInstances = 0;
    }
    CountInstances(&s, stream, true);
    const kvt::Record *pData = nullptr;
    bool bDied = false;
    for (const kvt::Record &r : stream.records) {
      if (!Matches(s, r)) continue;
      s.bSeen = true;
      switch (r.type) {
        case kvt::RecordType::Birth:
          Born(&s);
          break;
        case kvt::RecordType::Data:
          // A node whose birth the log does not hold (it began before the
          // log did) is alive from its first data record on.
          if (!s.bAlive) Born(&s);
          pData = &r;
          break;
        case kvt::RecordType::Death:
          bDied = true;
          break;
      }
    }
    if (s.bAlive) {
      size_t iValue = SIZE_MAX;
      if (pData != nullptr)
        for (size_t i = 0; i < pData->values.size(); ++i)
          if (pData->values[i].pCounter == s.pCounter) iValue = i;
      if (iValue != SIZE_MAX) {
        // Read as the table reads it: a group's own share per instance.
        const bool bPerInstance = !s.bInstance && s.uInstances != 0 && !kvt::IsTaskCode(s.pGroup->usCode);
        kvt::ReadRecord(*pData, kvt::TicksOf(*pData, stream.ulTicks), ulHz, bPerInstance ? s.uInstances : 1, &readings);
        const kvt::Reading &reading = readings[iValue];
        if (s.measure == kvt::Measure::Level) {
          s.dLevel = reading.dValue;
          s.bLevelKnown = true;
        }
        if (reading.bValid) Add(&s, dSeconds, reading.dValue);
      } else if (s.measure == kvt::Measure::Level) {
        // Unchanged: the last value, once there is one (a node's first
        // data record comes only when its counters moved since its birth).
        if (s.bLevelKnown) Add(&s, dSeconds, s.dLevel);
      } else if (stream.ulTicks != 0) {
        Add(&s, dSeconds, 0);  // nothing moved
      }
    }
    if (bDied) Died(&s);
    CountInstances(&s, stream, false);
  }
}

void PrimeSeries(std::vector<Series> *pSeries, const std::vector<kvt::Node> &nodes) {
  for (Series &s : *pSeries) {
    for (const kvt::Node &node : nodes) {
      if (node.usCode != s.pGroup->usCode) continue;
      const bool bInstance = (node.ulBid & 0xFFFF) != 0;
      if (bInstance) ++s.uInstances;
      if (s.bInstance ? bInstance && (node.ulBid & 0xFFFF) == s.usInstance : node.ulBid == 0) {
        s.bSeen = true;
        s.bAlive = true;
      }
    }
  }
}

void AddDamage(std::vector<Series> *pSeries, const kvt::Stream &partial) {
  for (Series &s : *pSeries) {
    Break(&s);
    s.bLevelKnown = false;
    if (partial.bNewCollection) s.bAlive = false;
    for (const kvt::Record &r : partial.records) {
      if (!Matches(s, r)) continue;
      s.bSeen = true;
      if (r.type == kvt::RecordType::Birth) s.bAlive = true;
      if (r.type == kvt::RecordType::Death) s.bAlive = false;
    }
  }
}

}  // namespace kvtdump
