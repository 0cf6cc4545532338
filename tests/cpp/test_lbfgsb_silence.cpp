// L-BFGS-B prints nothing: the library's line-search driver writes a line to standard output on
// an ascent direction whatever iprint says, and our lnsrlb_ takes its place. Its own executable:
// the library's routine runs in forked children whose standard output is captured.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lbfgsb_wrapper/lbfgsb_wrapper.hpp"

extern "C" void lnsrlb_(const int* n, const double* l, const double* u, const int* nbd, double* x, double* f,
                        double* fold, double* gd, double* gdold, double* g, double* d, double* r, double* t,
                        double* z, double* stp, double* dnorm, double* dtd, double* xstep, double* stpmx, int* iter,
                        int* ifun, int* iback, int* nfgv, int* info, char* task, int* boxed, int* cnstnd,
                        char* csave, int* isave, double* dsave, std::size_t task_len, std::size_t csave_len);

namespace pelmora {
namespace {

using LnsrlbFn = decltype(lnsrlb_);

// Everything lnsrlb reads or writes, so that two runs can be compared byte for byte.
struct LineSearchState {
  int n = 0;
  std::vector<double> l, u, x, g, d, r, t, z;
  std::vector<int> nbd;
  double f = 0, fold = 0, gd = 0, gdold = 0, stp = 0, dnorm = 0, dtd = 0, xstep = 0, stpmx = 0;
  int iter = 0, ifun = 7, iback = 7, nfgv = 3, info = 0, boxed = 0, cnstnd = 0;
  char task[60], csave[60];
  int isave[44] = {};
  double dsave[29] = {};

  void run(LnsrlbFn* fn) {
    fn(&n, l.data(), u.data(), nbd.data(), x.data(), &f, &fold, &gd, &gdold, g.data(), d.data(), r.data(), t.data(),
       z.data(), &stp, &dnorm, &dtd, &xstep, &stpmx, &iter, &ifun, &iback, &nfgv, &info, task, &boxed, &cnstnd,
       csave, isave, dsave, sizeof task, sizeof csave);
  }
  std::vector<double> serialised() const {
    std::vector<double> out;
    for (const auto* v : {&l, &u, &x, &g, &d, &r, &t, &z}) out.insert(out.end(), v->begin(), v->end());
    for (double v : {f, fold, gd, gdold, stp, dnorm, dtd, xstep, stpmx}) out.push_back(v);
    for (int v : {iter, ifun, iback, nfgv, info, boxed, cnstnd}) out.push_back(v);
    for (int v : isave) out.push_back(v);
    out.insert(out.end(), dsave, dsave + 29);
    for (char c : task) out.push_back(c);
    for (char c : csave) out.push_back(c);
    return out;
  }
};

LineSearchState ascent_case(std::mt19937_64& rng, int cnstnd, int iter, int boxed, bool zero_direction) {
  std::uniform_real_distribution<double> uni(-2.0, 2.0);
  LineSearchState s;
  s.n = 6;
  for (int i = 0; i < s.n; ++i) {
    s.nbd.push_back(static_cast<int>(rng() % 4));
    s.l.push_back(-1.0 + 0.5 * uni(rng));
    s.u.push_back(s.l.back() + 2.0);
    s.x.push_back(uni(rng));  // sometimes outside its box, which the step-bound loop must handle
    s.g.push_back(uni(rng));
    // g'd >= 0: every term is non-negative.
    s.d.push_back(zero_direction ? 0.0 : (s.g.back() >= 0 ? 1.0 : -1.0) * std::abs(uni(rng)));
  }
  s.r.assign(6, -5.0);
  s.t.assign(6, -5.0);
  s.z.assign(6, 0.25);
  s.f = uni(rng);
  s.iter = iter;
  s.boxed = boxed;
  s.cnstnd = cnstnd;
  std::memset(s.task, ' ', sizeof s.task);
  std::memcpy(s.task, "NEW_X", 5);
  std::memset(s.csave, 'q', sizeof s.csave);
  for (int i = 0; i < 44; ++i) s.isave[i] = i;
  for (int i = 0; i < 29; ++i) s.dsave[i] = 0.5 * i;
  return s;
}

// Runs the library's own lnsrlb on `state` in a forked child; returns the child's state and what
// it wrote to standard output (flushed by the Fortran runtime when the child exits).
std::pair<std::vector<double>, std::string> library_run(LineSearchState state) {
  auto* library = reinterpret_cast<LnsrlbFn*>(dlsym(RTLD_NEXT, "lnsrlb_"));
  EXPECT_NE(library, nullptr);
  int out_pipe[2], data_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(data_pipe), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    close(out_pipe[0]);
    close(data_pipe[0]);
    state.run(library);
    const std::vector<double> bytes = state.serialised();
    const auto* p = reinterpret_cast<const char*>(bytes.data());
    std::size_t left = bytes.size() * sizeof(double);
    while (left > 0) {
      const ssize_t w = write(data_pipe[1], p, left);
      if (w <= 0) std::_Exit(3);
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    std::exit(0);  // not _exit: the Fortran runtime flushes its output unit at exit
  }
  close(out_pipe[1]);
  close(data_pipe[1]);
  std::string data, text;
  char buffer[4096];
  for (ssize_t k; (k = read(data_pipe[0], buffer, sizeof buffer)) > 0;) {
    data.append(buffer, static_cast<std::size_t>(k));
  }
  for (ssize_t k; (k = read(out_pipe[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(k));
  }
  close(out_pipe[0]);
  close(data_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<double> values(data.size() / sizeof(double));
  std::memcpy(values.data(), data.data(), values.size() * sizeof(double));
  return {values, text};
}

TEST(LbfgsbSilence, AscentDirectionExitMatchesTheLibraryWithoutItsOutput) {
  std::mt19937_64 rng(5);
  int cases = 0;
  for (int cnstnd : {0, 1}) {
    for (int iter : {0, 4}) {
      for (int boxed : {0, 1}) {
        for (bool zero_direction : {false, true}) {
          const LineSearchState start = ascent_case(rng, cnstnd, iter, boxed, zero_direction);
          LineSearchState ours = start;
          ours.run(&lnsrlb_);
          const auto [expected, text] = library_run(start);
          EXPECT_NE(text.find("ascent direction in projection gd ="), std::string::npos) << text;
          const std::vector<double> got = ours.serialised();
          ASSERT_EQ(got.size(), expected.size());
          EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0)
              << "cnstnd=" << cnstnd << " iter=" << iter << " boxed=" << boxed;
          EXPECT_EQ(ours.info, -4);
          ++cases;
        }
      }
    }
  }
  EXPECT_EQ(cases, 16);
}

TEST(LbfgsbSilence, DescentDirectionsGoToTheLibrary) {
  // A descent direction starts the library's line search: the first trial step is requested.
  std::mt19937_64 rng(6);
  LineSearchState s = ascent_case(rng, 0, 0, 0, false);
  for (double& v : s.d) v = -v;
  s.run(&lnsrlb_);
  EXPECT_EQ(s.info, 0);
  EXPECT_EQ(std::string(s.task, 5), "FG_LN");
  EXPECT_LT(s.gd, 0.0);
}

}  // namespace
}  // namespace pelmora
