// The terminal tests of the real backend program: a signed-in backend and the page-side helpers.
#pragma once
#include "harness/signed_in.hpp"
#include "harness/inproc.hpp"
