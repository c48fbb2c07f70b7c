// Checked-in description of one sensor's tuning data: the values that are
// fixed for the sensor, plus the seeds from which the generator derives the
// large tables. Both the generator and the sensor's library include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tuning_records.h"

namespace tuning {

struct KnownTriple {
  int index;
  int32_t value[3];
};

struct KnownEntryHeader {
  int entry;
  int32_t value[kEntryHeaderWords];
};

struct KnownPartARow {
  int32_t value[kPartAWords];  // key, then 11 entry identifiers
};

struct KnownFlickerRow {
  int mode;
  int binRatio;
  uint32_t levels[9];
  int32_t coefficients0to1[2];
  int32_t coefficients8to15[8];
  uint32_t index120;
  uint32_t index100;
};

struct SensorData {
  uint32_t seed;
  int entries;                  // sensor entries in the type-4 block (N)
  int32_t defaultEntryValue2;   // third header value of the default entry
  uint32_t type7TableBytes;     // 0: the sensor serves no type-7 records
  uint32_t type7ValueA;
  uint32_t type7ValueB;
  uint32_t type7Seed;           // sensors sharing this seed share the tables
  int tables3200;               // distinct 3,200-byte tables behind the entries
  bool awbSameInAllScenarios;
  int32_t constants[kConstants];
  int sensorTriples;            // leading triples with sensor values
  const KnownTriple* knownTriples;
  size_t knownTripleCount;
  const int32_t* entryIds;      // null: generated
  const KnownEntryHeader* knownHeaders;
  size_t knownHeaderCount;
  const KnownPartARow* knownPartA;
  size_t knownPartACount;
  const KnownFlickerRow* knownFlicker;
  size_t knownFlickerCount;
  int flickerDistinctRows;
};

}  // namespace tuning
