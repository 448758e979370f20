// The cosine metric the vector store is built with: SIMD kernels picked at run time, and the
// same distances as a plain double-precision cosine.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <usearch/index_plugins.hpp>

namespace {

using namespace unum::usearch;

// The metric receives bare pointers without a length, so each vector passed to it must hold
// exactly this many floats.
constexpr std::size_t kDims = 384;

metric_punned_t cosine() {
  return metric_punned_t(kDims, metric_kind_t::cos_k, scalar_kind_t::f32_k);
}

const byte_t* bytes(const std::vector<float>& v) {
  return reinterpret_cast<const byte_t*>(v.data());
}

TEST(VectorMetric, UsesSimdKernelsWhereTheCpuHasThem) {
  const std::string compiled = hardware_acceleration_compiled();
  // Checked before the CPU test: a build lacking these kernels fails even on a machine that would
  // skip the rest.
  EXPECT_NE(compiled.find("haswell"), std::string::npos) << compiled;
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
    GTEST_SKIP() << "no AVX2 on this CPU";
  EXPECT_STRNE(cosine().isa_name(), "serial");
}

TEST(VectorMetric, CosineDistanceMatchesPlainArithmetic) {
  // The fixed seed repeats the same vectors on each run, so a failure can be reproduced.
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0, 1);
  auto random_vector = [&] {
    std::vector<float> v(kDims);
    for (float& x : v)
      x = g(rng);
    return v;
  };
  const auto a = random_vector();
  // Scaling cancels out in the cosine, so the expected distance to `a` stays about 0; the negated
  // copy below gives about 2.
  auto same_direction = a;
  for (float& x : same_direction)
    x *= 3.5f;
  auto opposite = a;
  for (float& x : opposite)
    x = -x;
  // Perpendicular unit vectors: dot is 0 and both squared norms are 1, so the expected distance is
  // 1 - 0 / 1 = 1.
  std::vector<float> one_axis(kDims, 0.0f), other_axis(kDims, 0.0f);
  one_axis[0] = 1;
  other_axis[kDims - 1] = 1;
  struct Case {
    std::vector<float> x, y;
  };
  const std::vector<Case> cases = {{a, random_vector()},
                                   {a, same_direction},
                                   {a, opposite},
                                   {one_axis, other_axis},
                                   {random_vector(), random_vector()}};
  const auto metric = cosine();
  for (const auto& c : cases) {
    double dot = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < kDims; ++i) {
      // Widening one factor first makes the product and the sum double precision.
      dot += double(c.x[i]) * c.y[i];
      xx += double(c.x[i]) * c.x[i];
      yy += double(c.y[i]) * c.y[i];
    }
    // An all-zero vector would make this 0 / 0, so no case may contain one.
    const double expected = 1 - dot / std::sqrt(xx * yy);
    EXPECT_NEAR(metric(bytes(c.x), bytes(c.y)), expected, 1e-5);
  }
}

} // namespace
