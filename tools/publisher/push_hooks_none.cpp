// SPDX-License-Identifier: Apache-2.0
// The shipped tool: push has no test hooks.
#include "push_internal.hpp"

namespace korvane::publisher::push_hooks {

void before_upload(std::size_t) {}
void at(Point) {}

}  // namespace korvane::publisher::push_hooks
