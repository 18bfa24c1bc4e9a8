#pragma once
// A test on a fresh migrated database with object storage in a temporary data directory of its
// own, removed afterwards.

#include <stdlib.h>

#include <filesystem>

#include "common/utils/config.hpp"
#include "testing/database.hpp"

namespace ingestion_pipeline::testing {

class DataDirTest : public ::testing::database::DatabaseTest {
protected:
    bool migrated() const override { return true; }
    void SetUp() override {
        DatabaseTest::SetUp();
        char pattern[] = "/tmp/velka-ingestion-data-XXXXXX";
        data_dir_ = ::mkdtemp(pattern);
        config_.data_dir = data_dir_.native();
    }
    void TearDown() override { std::filesystem::remove_all(data_dir_); }

    std::filesystem::path data_dir_;
    common::utils::config::AppConfig config_;
};

}  // namespace ingestion_pipeline::testing
