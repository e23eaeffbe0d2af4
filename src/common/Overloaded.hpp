#pragma once

namespace lumvex {

// A visitor made of lambdas, one per alternative: std::visit(Overloaded{[](const A&) {}, ...}, v).
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// Workaround: the deduction guide, spelled out.
// Reason: clang before 17, which builds the sanitizer lanes, does not deduce template arguments
// for aggregates (P1816), so `Overloaded{...}` does not compile there without this guide.
// Upstream: C++20 deduces them without a guide; GCC 11 and clang 17 implement it.
// When it can go: once every compiler that builds Lumvex (the sanitizer lanes included) is
// clang 17 or later or GCC 11 or later: delete the guide and build those lanes.
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace lumvex
