// Deterministic stand-in tuning data: every table a sensor's library embeds,
// derived from the sensor's checked-in description. The generator program
// writes these at build time; the tests recompute them to check the bytes a
// library serves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sensor_data.h"

namespace tuning_gen {

using Bytes = std::vector<uint8_t>;

// One embedded file per table, named "<name>.bin".
struct BlobKind {
  const char* name;
  Bytes (*make)(const tuning::SensorData& sensor);
};
const std::vector<BlobKind>& blob_kinds();

// The description of the sensor named by its library suffix ("hi846"), or null.
const tuning::SensorData* find_sensor(const std::string& key);

// The sensor's entry identifiers, one per sensor entry of the type-4 block.
std::vector<int32_t> entry_ids(const tuning::SensorData& sensor);

Bytes make_type0(const tuning::SensorData& sensor);
Bytes make_type2(const tuning::SensorData& sensor);
Bytes make_type6(const tuning::SensorData& sensor);
Bytes make_type10(const tuning::SensorData& sensor);
Bytes make_type7_tables(const tuning::SensorData& sensor);  // three tables back to back
Bytes make_ae_part(const tuning::SensorData& sensor, int part);  // part 1..4, seven scenarios
Bytes make_awb(const tuning::SensorData& sensor);               // seven records
Bytes make_tables3200(const tuning::SensorData& sensor);
Bytes make_entry_headers(const tuning::SensorData& sensor);     // N x 8 int32
Bytes make_entry_tables(const tuning::SensorData& sensor);      // N x (first, second) int32
Bytes make_entries252(const tuning::SensorData& sensor);        // N + 1 entries
Bytes make_part_a(const tuning::SensorData& sensor);
Bytes make_triples(const tuning::SensorData& sensor);           // the sensor triples only
Bytes make_flicker(const tuning::SensorData& sensor);           // 20 FlickerParams, mode-major

// AE part sizes, in order.
constexpr uint32_t kAePartBytes[4] = {140, 84, 1120, 124};

int32_t read_i32(const Bytes& bytes, size_t offset);

}  // namespace tuning_gen
