// Counts every global operator new of a test program, for the tests that
// check a per-frame or per-layer path allocates nothing. The counting
// operators live in the object library `test_alloc_count`: a program links
// it (and then has no other replacement of the global operators) instead of
// replacing them in its own test file.
#pragma once

namespace testsupport {

// operator new calls (every form) since the program started.
long allocation_count();

}  // namespace testsupport
