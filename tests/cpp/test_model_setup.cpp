// Model orders and limits, trend codes, the flat parameter layout, lag polynomials, error
// texts and number formatting.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "error/error.hpp"
#include "error/format.hpp"
#include "params/params.hpp"
#include "polynomial/polynomial.hpp"
#include "types/types.hpp"

namespace pelmora {
namespace {

struct OrderCase {
  std::size_t p, d, q, P, D, Q, s, n_exog;
  const char* message;  // nullptr: passes
};

// Each row breaks at most one limit, or none, and validate_order must return the exact text of the
// first check that fails. The row with p=21 and q=21 expects the AR text, so p is checked before
// q. The row with P=1 and s=366 fails only on the period. The k_states row gives d + D*s + max(p +
// P*s, q + Q*s + 1) = 0 + 365 + max(1460, 1461) = 1826. The row with s=256 gives 3 + max(1025, 2)
// = 1028.
TEST(ValidateOrder, ReportsTheFirstFailingLimit) {
  const OrderCase cases[] = {
      {20, 3, 20, 0, 0, 0, 0, 0, nullptr},
      {21, 0, 21, 0, 0, 0, 0, 0, "AR order p=21 exceeds maximum 20"},
      {0, 0, 21, 0, 0, 0, 0, 0, "MA order q=21 exceeds maximum 20"},
      {0, 4, 0, 0, 0, 0, 0, 0, "differencing order d=4 exceeds maximum 3"},
      {0, 0, 0, 5, 0, 0, 12, 0, "seasonal AR order P=5 exceeds maximum 4"},
      {0, 0, 0, 0, 0, 5, 12, 0, "seasonal MA order Q=5 exceeds maximum 4"},
      {0, 0, 0, 0, 3, 0, 12, 0, "seasonal differencing D=3 exceeds maximum 2"},
      {0, 0, 0, 1, 0, 0, 366, 0, "seasonal period s=366 exceeds maximum 365"},
      {0, 0, 0, 0, 0, 0, 0, 101, "n_exog=101 exceeds maximum 100"},
      {0, 0, 0, 0, 0, 0, 0, 100, nullptr},
      {0, 0, 0, 1, 0, 0, 1, 0, "seasonal order (P,D,Q) > 0 requires seasonal period s >= 2"},
      {0, 0, 0, 0, 0, 0, 1, 0, nullptr},
      {0, 0, 0, 4, 1, 4, 365, 0, "model too large: k_states=1826 exceeds limit 1024"},
      // 1024 exactly passes: d + D*s + max(p + P*s, q + Q*s + 1) = 3 + 0 + 1021.
      {1, 3, 1, 4, 0, 0, 255, 0, nullptr},
      {1, 3, 1, 4, 0, 0, 256, 0, "model too large: k_states=1028 exceeds limit 1024"},
  };
  for (const auto& c : cases) {
    auto result = validate_order(c.p, c.d, c.q, c.P, c.D, c.Q, c.s, c.n_exog);
    if (c.message == nullptr) {
      // gtest evaluates the streamed error() only when the check fails, so the error is read only
      // when the result holds one.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // ASSERT ends the test at this point, so the following error() comparison never runs on a
      // result that holds a value.
      ASSERT_FALSE(result.has_value()) << c.message;
      EXPECT_EQ(result.error(), c.message);
    }
  }
  // The orders in this struct are p, d, q, P, D, Q, s, so this gives 3 + 0 + max(20, 21) = 24
  // states. That is well under 1024, even with both regular orders at their limit of 20.
  EXPECT_EQ((SarimaxOrder{20, 3, 20, 0, 0, 0, 0}.k_states()), 24u);
}

// An absent trend maps to None, and "tc" is accepted as a second spelling of "ct". Every other
// text must match exactly, so case, surrounding spaces and repeated letters are rejected. The
// error quotes the input and lists the four canonical spellings.
TEST(ParseTrend, AcceptsTheFourCanonicalTextsAndTc) {
  EXPECT_EQ(parse_trend(std::nullopt).value(), Trend::None);
  EXPECT_EQ(parse_trend("n").value(), Trend::None);
  EXPECT_EQ(parse_trend("c").value(), Trend::Constant);
  EXPECT_EQ(parse_trend("t").value(), Trend::Linear);
  EXPECT_EQ(parse_trend("ct").value(), Trend::ConstantLinear);
  EXPECT_EQ(parse_trend("tc").value(), Trend::ConstantLinear);
  // A constant-plus-linear trend takes two coefficients in the flat layout.
  EXPECT_EQ(k_trend(parse_trend("tc").value()), 2u);
  for (const char* bad : {"C", " c", "c ", "", "ctt", "nn", "cc"}) {
    auto parsed = parse_trend(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error(),
              std::string("unknown trend '") + bad + "', expected one of: 'n', 'c', 't', 'ct'");
  }
}

// This builds an ARMA(1,1) with a constant and one regressor, whose flat layout is trend[0],
// exog[0], ar[0], ma[0], followed by sigma2 unless the scale is concentrated.
SarimaxConfig arma11_c_exog(bool concentrate) {
  SarimaxConfig c;
  c.order = SarimaxOrder{1, 0, 1, 0, 0, 0, 0};
  c.trend = Trend::Constant;
  c.n_exog = 1;
  c.concentrate_scale = concentrate;
  return c;
}

// from_flat reads the blocks in a fixed order: trend, exog, ar, ma, seasonal_ar, seasonal_ma, then
// sigma2. Blocks whose order is zero stay empty.
TEST(FromFlat, SplitsBlocksInLayoutOrder) {
  const std::vector<double> flat{10, 20, 0.5, 0.3, 2.0};
  auto p = SarimaxParams::from_flat(flat, arma11_c_exog(false)).value();
  EXPECT_EQ(p.trend, std::vector<double>{10});
  EXPECT_EQ(p.exog, std::vector<double>{20});
  EXPECT_EQ(p.ar, std::vector<double>{0.5});
  EXPECT_EQ(p.ma, std::vector<double>{0.3});
  EXPECT_TRUE(p.seasonal_ar.empty());
  EXPECT_TRUE(p.seasonal_ma.empty());
  EXPECT_EQ(p.sigma2, 2.0);

  SarimaxConfig seasonal;
  // The layout has 2 trend, 1 ar, 1 ma, 2 seasonal_ar and 1 seasonal_ma values plus sigma2, eight
  // in all. So values 5 and 6 land in seasonal_ar and 7 in seasonal_ma.
  seasonal.order = SarimaxOrder{1, 0, 1, 2, 0, 1, 4};
  seasonal.trend = Trend::ConstantLinear;
  auto q = SarimaxParams::from_flat(std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}, seasonal).value();
  EXPECT_EQ(q.trend, (std::vector<double>{1, 2}));
  EXPECT_EQ(q.seasonal_ar, (std::vector<double>{5, 6}));
  EXPECT_EQ(q.seasonal_ma, std::vector<double>{7});
  EXPECT_EQ(q.sigma2, 8.0);
}

TEST(FromFlat, ConcentratedScaleHasNoSigma2AndChecksLength) {
  // With a concentrated scale sigma2 leaves the layout, so four values are expected, and the fifth
  // value makes a length error rather than being taken as a variance.
  auto ok = SarimaxParams::from_flat(std::vector<double>{1, 2, 3, 4}, arma11_c_exog(true));
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->sigma2.has_value());
  auto bad = SarimaxParams::from_flat(std::vector<double>{1, 2, 3, 4, 5}, arma11_c_exog(true));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), SarimaxError::Kind::ParamLengthMismatch);
  EXPECT_EQ(bad.error().display(), "parameter length mismatch: expected 4, got 5");

  // With the default order and scale, a constant-plus-linear trend gives three parameters, two of
  // them trend coefficients.
  SarimaxConfig ct;
  ct.trend = Trend::ConstantLinear;
  EXPECT_EQ(ct.n_params(), 3u);
}

// Each value is checked for finiteness in layout order and named by its block and index. A NaN,
// zero or negative sigma2 gets the variance text, but an infinite sigma2 fails the finiteness
// check first. Only the first refused value is reported.
TEST(FromFlat, RefusesNonFiniteValuesAndNonPositiveVariance) {
  // Layout of arma11_c_exog: trend[0], exog[0], ar[0], ma[0], sigma2.
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> flat;
    const char* message;
  };
  const Case cases[] = {
      {{nan, 20, 0.5, 0.3, 2.0}, "parameter 0 (trend[0]) must be finite, got NaN"},
      {{10, -inf, 0.5, 0.3, 2.0}, "parameter 1 (exog[0]) must be finite, got -inf"},
      {{10, 20, inf, 0.3, 2.0}, "parameter 2 (ar[0]) must be finite, got inf"},
      {{10, 20, 0.5, nan, 2.0}, "parameter 3 (ma[0]) must be finite, got NaN"},
      {{10, 20, 0.5, 0.3, 0.0}, "variance sigma2 must be positive, got 0"},
      {{10, 20, 0.5, 0.3, -1.5}, "variance sigma2 must be positive, got -1.5"},
      {{10, 20, 0.5, 0.3, nan}, "variance sigma2 must be positive, got NaN"},
      {{10, 20, 0.5, 0.3, inf}, "parameter 4 (sigma2) must be finite, got inf"},
      // The first refused value is reported.
      {{10, 20, nan, nan, -1.0}, "parameter 2 (ar[0]) must be finite, got NaN"},
  };
  for (const Case& c : cases) {
    auto r = SarimaxParams::from_flat(c.flat, arma11_c_exog(false));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), SarimaxError::Kind::DataError);
    EXPECT_EQ(r.error().message(), c.message);
  }
  SarimaxConfig seasonal;
  // This order has no trend and no sigma2, so the three values are seasonal_ar[0], seasonal_ma[0]
  // and seasonal_ma[1], and index 2 is named seasonal_ma[1].
  seasonal.order = SarimaxOrder{0, 0, 0, 1, 0, 2, 4};
  seasonal.concentrate_scale = true;
  EXPECT_EQ(SarimaxParams::from_flat(std::vector<double>{0.1, 0.2, nan}, seasonal).error().message(),
            "parameter 2 (seasonal_ma[1]) must be finite, got NaN");
  // Without sigma2 a trailing value is a coefficient; any finite one splits.
  EXPECT_TRUE(SarimaxParams::from_flat(std::vector<double>{0.1, 0.2, -3.0}, seasonal).has_value());
}

TEST(LagPolynomials, ReducedPolynomialsMultiplyRegularAndSeasonalFactors) {
  SarimaxParams p;
  p.ar = {0.5};
  p.seasonal_ar = {0.3};
  const SarimaxOrder o{1, 0, 0, 1, 0, 0, 4};
  const std::vector<double> expected{1, -0.5, 0, 0, -0.3, 0.15};
  const auto ar = reduced_ar(p, o);
  ASSERT_EQ(ar.size(), expected.size());
  for (std::size_t i = 0; i < ar.size(); ++i) EXPECT_DOUBLE_EQ(ar[i], expected[i]) << i;
  // Without MA terms the reduced MA polynomial is the constant 1.
  EXPECT_EQ(reduced_ma(p, o), std::vector<double>{1.0});
  // Empty seasonal coefficients give the constant 1 whatever the period.
  EXPECT_EQ(make_seasonal_ar_poly({}, 12), std::vector<double>{1.0});
  // MA coefficients keep their sign, and the second argument sets the degree, so 1 + 0.2L is
  // zero-padded to length 4.
  EXPECT_EQ(make_ma_poly(std::vector<double>{0.2}, 3), (std::vector<double>{1, 0.2, 0, 0}));
  // Seasonal MA coefficients sit at multiples of the period, here lags 2 and 4.
  EXPECT_EQ(make_seasonal_ma_poly(std::vector<double>{0.4, 0.1}, 2),
            (std::vector<double>{1, 0, 0.4, 0, 0.1}));
  // A product with an empty factor is empty, not the other factor.
  EXPECT_TRUE(polymul({}, std::vector<double>{1.0}).empty());
}

// Each kind prefixes its own fixed text to the detail passed in, and the two kinds without detail
// have fixed messages.
TEST(SarimaxError, DisplayTextsOfEveryKind) {
  EXPECT_EQ(SarimaxError::state_space_construction("x").display(), "state space construction failed: x");
  EXPECT_EQ(SarimaxError::cholesky_failed().display(),
            "Cholesky decomposition failed: covariance matrix is not positive-definite");
  EXPECT_EQ(SarimaxError::optimization_failed("x").display(), "optimization failed: x");
  EXPECT_EQ(SarimaxError::non_stationary_ar().display(), "non-stationary AR polynomial");
  EXPECT_EQ(SarimaxError::non_invertible_ma().display(), "non-invertible MA polynomial");
  EXPECT_EQ(SarimaxError::data_error("x").display(), "data error: x");
  EXPECT_EQ(SarimaxError::invalid_input("x").display(), "invalid input: x");
  EXPECT_EQ(SarimaxError::inference_failed("x").display(), "inference computation failed: x");
}

// format_double writes the shortest digits that read back to the same double, in plain decimal
// with no exponent even for 1e21 or 1e-6. Infinities and NaN have fixed spellings.
TEST(FormatDouble, ShortestPlainDecimal) {
  EXPECT_EQ(format_double(2.0), "2");
  EXPECT_EQ(format_double(0.05), "0.05");
  EXPECT_EQ(format_double(-0.5), "-0.5");
  EXPECT_EQ(format_double(1e-6), "0.000001");
  EXPECT_EQ(format_double(1e21), "1000000000000000000000");
  // The sum is not exactly 0.3, so the shortest text that reads back to it needs 17 significant
  // digits.
  EXPECT_EQ(format_double(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_double(std::nan("")), "NaN");
  // Round trip of a tiny value written without an exponent.
  const std::string tiny = format_double(5e-324);
  EXPECT_EQ(tiny.find('e'), std::string::npos);
  double back = 0.0;
  std::from_chars(tiny.data(), tiny.data() + tiny.size(), back);
  EXPECT_EQ(back, 5e-324);
}

}  // namespace
}  // namespace pelmora
