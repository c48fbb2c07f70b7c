// Data access of the tensor: conversions between its storages and layouts,
// quantisation helpers, checksum and deep copies.
#include "vtensor.h"

float* _vtensor_::f32_data(int, bool) { return nullptr; }
uint8_t* _vtensor_::u8_data(int, bool) { return nullptr; }
uint8_t* _vtensor_::q8_data(int, bool) { return nullptr; }
uint16_t* _vtensor_::f16_data(int, bool) { return nullptr; }
int32_t* _vtensor_::i32_data(int, bool) { return nullptr; }
float* _vtensor_::f32_data_nchw() { return f32_data(LAYOUT_NCHW, false); }
void _vtensor_::dequant_u8(float*, int) {}
void _vtensor_::quant_u8(uint8_t*, int) {}
void _vtensor_::dequant_i32(const int32_t*, float*, int) {}
void _vtensor_::quant_i32(int32_t*, int) {}
double _vtensor_::checksum() { return 0.0; }
double _vtensor_::max_value() { return 0.0; }
double _vtensor_::min_value() { return 0.0; }
int32_t _vtensor_::copy_clone(_vtensor_*) { return -1; }
_vtensor_* _vtensor_::clone() { return nullptr; }
int32_t _vtensor_::copy_to(_vtensor_*) { return -1; }
void u8_to_f16_table(uint16_t*, const uint8_t*, int32_t, int, float) {}
