// Stand-in for Android's system properties: an in-process key/value store.
// Nothing is preset; a key that was never set reads as its default.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Copies the value of `key` (or `default_value` when unset; "" when that is
// null) into `value`, which must hold PROPERTY_VALUE_MAX bytes, always
// terminated. Returns the length copied.
int property_get(const char* key, char* value, const char* default_value);

// Sets `key`; fails with -1 for a null or empty key or a value that does not
// fit PROPERTY_VALUE_MAX bytes. Returns 0 on success.
int property_set(const char* key, const char* value);

// Stand-in only: forgets every property (for tests).
void property_store_clear(void);

#ifdef __cplusplus
}
#endif
