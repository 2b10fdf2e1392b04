// The switch to the shift service end to end: the built agent with a real
// throwaway PostgreSQL cluster, pyxa-central taken away and brought back, and
// the shift queue collected through the data channel before forwarding resumes.
#include "tests/integration/support/data_link.hpp"
#include "tests/pyxa-node/support/db_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using pyxa::test::DataLink;
using pyxa::test::DbCluster;

TEST_F(DataLink, OutageRedirectsUntilTheQueueIsCollected) {
  DbCluster& db = DbCluster::shared();
  db.psql("DELETE FROM shift_queue");
  boost::json::object config = nodeConfig();
  config["database"] = db.appDatabase();
  config["shiftAddress"] = "https://127.0.0.1:3200/";
  config["shiftSwitchThresholdMs"] = 1500;
  config["shiftDrainCheckIntervalMs"] = 300;
  startCentral();
  startNode(config);
  ASSERT_TRUE(dataConnected()) << everything();
  EXPECT_EQ(request("GET", "/fast?tag=before").body, "tag:before");

  // Workers record an event while the link is down.
  central_.reset();  // killed: the link drops without a goodbye
  db.psql(
      "INSERT INTO shift_queue (event_uid, event_type, object_ref) "
      "VALUES ('6f1c2d3e-0000-4000-8000-000000000001', 'accept', 'order-17')");
  EXPECT_EQ(request("GET", "/fast").status, 502);  // a short outage: no switch yet
  std::this_thread::sleep_for(1600ms);
  auto shifted = request("GET", "/orders/17?id=5&note=a%20b&flag");
  EXPECT_EQ(shifted.status, 302);
  EXPECT_EQ(shifted.header("location"), "https://127.0.0.1:3200/?id=5&note=a+b&flag=");
  EXPECT_EQ(request("POST", "/api/accept", "{}").status, 503);

  // The link returns: workstations still go to the shift service until the
  // queue is collected.
  startCentral();
  ASSERT_TRUE(node_->waitForOut(
      "Pyxa Node (данные): связь восстановлена, но обычный режим — только после разбора очереди смены", 30s))
      << everything();
  ASSERT_TRUE(central_->waitForOut("hello accepted (node version", 30s)) << everything();
  std::this_thread::sleep_for(700ms);  // a few drain checks find the row waiting
  EXPECT_EQ(request("GET", "/orders/17?id=5").status, 302);

  central_->send("data query UPDATE shift_queue SET processed_at = now() WHERE processed_at IS NULL");
  ASSERT_TRUE(central_->waitForOut("\"rowCount\":1", 10s)) << everything();
  ASSERT_TRUE(node_->waitForOut("Pyxa Node (данные): очередь смены забрана Pyxa Server — обычный режим", 10s))
      << everything();
  EXPECT_EQ(db.psql("SELECT count(*) FROM shift_queue WHERE processed_at IS NULL"), "0\n");
  const auto after = request("GET", "/fast?tag=after");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "tag:after");
}

TEST_F(DataLink, DrainCheckThatFailsEndsResuming) {
  DbCluster& db = DbCluster::shared();
  boost::json::object config = nodeConfig();
  boost::json::object database = db.appDatabase();
  database["name"] = "no_such_database";
  config["database"] = database;
  config["shiftAddress"] = "https://127.0.0.1:3200";
  config["shiftSwitchThresholdMs"] = 0;  // every connection ends an outage long enough
  startCentral();
  startNode(config);
  ASSERT_TRUE(node_->waitForErr("Pyxa Node (данные): проверка очереди смены не удалась — ", 20s)) << everything();
  ASSERT_TRUE(dataConnected()) << everything();
  EXPECT_EQ(request("GET", "/fast?tag=x").body, "tag:x");
}

TEST_F(DataLink, QueueNeverCollectedEndsResumingAtTheDeadline) {
  DbCluster& db = DbCluster::shared();
  db.psql("DELETE FROM shift_queue");
  db.psql(
      "INSERT INTO shift_queue (event_uid, event_type, object_ref) "
      "VALUES ('6f1c2d3e-0000-4000-8000-000000000002', 'defect', 'order-18')");
  boost::json::object config = nodeConfig();
  config["database"] = db.appDatabase();
  config["shiftAddress"] = "https://127.0.0.1:3200";
  config["shiftSwitchThresholdMs"] = 0;
  config["shiftDrainCheckIntervalMs"] = 200;
  config["shiftDrainMaxWaitMs"] = 2000;
  startCentral();
  startNode(config);
  ASSERT_TRUE(dataConnected()) << everything();
  EXPECT_EQ(request("GET", "/fast?id=1").status, 302);  // resuming: the row waits
  ASSERT_TRUE(node_->waitForErr(
      "Pyxa Node (данные): очередь смены не подтверждена забранной за отведённое время — обычный режим включён всё равно",
      10s))
      << everything();
  EXPECT_EQ(request("GET", "/fast?tag=late").body, "tag:late");
  EXPECT_EQ(db.psql("SELECT count(*) FROM shift_queue WHERE processed_at IS NULL"), "1\n");
  db.psql("DELETE FROM shift_queue");
}

}  // namespace
