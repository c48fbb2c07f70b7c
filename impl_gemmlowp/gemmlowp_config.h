// The one place this backend includes gemmlowp from.
#pragma once

#include <gemmlowp/public/gemmlowp.h>
