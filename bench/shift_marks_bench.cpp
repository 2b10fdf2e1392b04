// GET /api/marks with 5000 rows through pyxa-shift (HTTPS, kept-alive
// connection) against the same SELECT fetched by libpq directly and turned
// into the same JSON. Prints both medians and their ratio.
#include "bench/shift_bench_env.hpp"
#include "pg/values.hpp"

#include <libpq-fe.h>

#include <cstdio>

using pyxa::bench::elapsedMs;
using pyxa::bench::percentile;

namespace {
constexpr const char* kMarks =
    "SELECT row_uid, version, mark_id, project, order_no, shifr, dp, mark, name, qty, unit_weight_kg, status, area, "
    "tech_operations, updated_at FROM shift_marks "
    "ORDER BY project ASC NULLS LAST, shifr ASC NULLS LAST, mark ASC NULLS LAST LIMIT 5000";
constexpr int kRounds = 60;
}  // namespace

int main() {
  pyxa::bench::ShiftBenchEnv env;
  std::string token = env.signIn();

  // Baseline: one libpq connection, the same statement, the same conversion.
  PGconn* pg = PQconnectdb(env.cluster().conninfo("pyxa_test", "pyxa_app", "pyxa_app_pw").c_str());
  if (PQstatus(pg) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq connect failed: %s\n", PQerrorMessage(pg));
    return 1;
  }
  pyxa::test::ShiftConnection connection(env.port());
  // The two ways alternate round by round, so both see the same machine load.
  std::vector<double> direct, service;
  std::size_t directBytes = 0, serviceBytes = 0;
  for (int i = 0; i < kRounds + 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    pyxa::pg::Result result(PQexecParams(pg, kMarks, 0, nullptr, nullptr, nullptr, nullptr, 0));
    std::string json;
    json.reserve(static_cast<std::size_t>(result.rows()) * 256);
    pyxa::pg::appendRows(json, result);
    if (i >= 5) direct.push_back(elapsedMs(start));
    directBytes = json.size();

    start = std::chrono::steady_clock::now();
    auto r = connection.request("GET", "/api/marks", "", {{"Authorization", "Bearer " + token}});
    if (r.status != 200) {
      std::fprintf(stderr, "GET /api/marks failed: %d %s\n", r.status, r.error.c_str());
      return 1;
    }
    if (i >= 5) service.push_back(elapsedMs(start));
    serviceBytes = r.body.size();
  }
  PQfinish(pg);

  double directMedian = percentile(direct, 0.5);
  double serviceMedian = percentile(service, 0.5);
  std::printf("marks list, 5000 rows (%zu bytes via the service, %zu bytes direct), %d rounds each\n", serviceBytes,
              directBytes, kRounds);
  std::printf("  libpq directly + JSON : median %.2f ms\n", directMedian);
  std::printf("  GET /api/marks (HTTPS): median %.2f ms\n", serviceMedian);
  std::printf("  ratio service/direct  : %.2fx (aim <= 2x)\n", serviceMedian / directMedian);
  return 0;
}
