// The early-return helpers now live in groundwork/shared/Try.h; this name
// stays for code written against it.
#pragma once
#include "groundwork/shared/Try.h"
