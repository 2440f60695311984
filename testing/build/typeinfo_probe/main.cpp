// SPDX-License-Identifier: Apache-2.0
#include <stdexcept>
#include <typeinfo>

namespace {
bool same(const std::type_info& a, const std::type_info& b) { return a == b; }
}  // namespace

int main(int argc, char**) {
  try {
    if (argc > 0) throw std::runtime_error("probe");
  } catch (const std::exception& e) {
    return same(typeid(e), typeid(std::runtime_error)) ? 0 : 1;
  }
  return 1;
}
