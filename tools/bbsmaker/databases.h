// Inside the BBS maker: the databases' records, built and checked before anything is
// written, and the writing of ALLUSERS and ALLFILES through the database layer.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_db.h"
#include "common/user_db.h"
#include "common/wildcat_files.h"
#include "tools/bbsmaker/bbsmaker.h"

namespace quillon::tools::bbsmaker {

struct DatabaseJob {
  node::MakeWildConfig config;  // as written to MAKEWILD.DAT
  std::string home_path;
  std::vector<std::pair<std::string, std::string>> environment;  // the drive mapping
  std::vector<db::UserRecord> users;
  std::vector<db::FileRecord> files;
  uint32_t generated_users = 0;
  uint32_t generated_files = 0;
  std::string generated_level;     // security level of the generated users
  std::string generated_uploader;  // uploader of the generated files
  size_t areas = 0;
  uint8_t fill = 0;  // reserved bytes
};

// Builds every listed record (each node's caller too) and refuses what cannot be written:
// a text longer than its field, an unknown area, a name or second name given twice.
bool PrepareDatabases(const BbsOptions& options, DatabaseJob& job, std::string& error);
// The listed files that are on disk, into their area's first directory, Size bytes each,
// dated as their records; `before_writing` hears each path first.
bool WriteFilesOnDisk(const BbsOptions& options, const Bbs& made,
                      const std::function<void(const std::string&)>& before_writing,
                      std::string& error);
// Creates ALLUSERS and ALLFILES (OpenUserDatabase, OpenFileDatabase) and adds the records
// under one lock per database (ADDREC for the files). Runs in a child process, so the
// caller's store, database and node state are untouched whatever happens.
bool WriteDatabases(const DatabaseJob& job, std::string& error);

}  // namespace quillon::tools::bbsmaker
