// The independent reader (restore_check.py, written from the record
// formats alone) run on a folder stored at an S3 server on loopback.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace vog::test {

// Its exit status: 0 when the commit (the head unless `more` names one with
// --commit) restores `source` and every object it reads is named by its
// bytes. What it says goes to *output. `more`: further options.
int restoreCheckAtS3(int port, std::string_view bucket, std::string_view password, std::string_view computerUUID,
                     std::string_view folderUUID, const std::filesystem::path& source, std::string* output,
                     std::string_view more = {});

}  // namespace vog::test
