// The folder handheld answering in-process: what `--handheld DIR` gives the
// backup and the install, through the same DLP calls as a network handheld.
#pragma once

#include <string>

#include "palm/desktop/backup_install.h"
#include "palm/device/folder_handheld.h"
#include "palm/dlp/dlp_calls.h"

namespace sormel::host {

class FolderExchange final : public palm::desktop::HandheldExchange {
 public:
  // Asks the handheld's system first, as over a link.
  explicit FolderExchange(palm::device::FolderHandheld& handheld) : handheld_(handheld) {
    palm::SysInfo system;
    std::string error;
    if (palm::DecodeAnswer<palm::ReadSysInfoRequest>(
            handheld_.Answer(palm::Encode(palm::ReadSysInfoRequest{})), &system, &error)) {
      version_ = palm::DlpVersionOfSystem(system);
    }
  }
  bool Call(const palm::DlpRequest& request, palm::DlpResponse* answer, std::string*) override {
    *answer = handheld_.Answer(request);
    return true;
  }
  palm::DlpVersion dlpVersion() const override { return version_; }

 private:
  palm::device::FolderHandheld& handheld_;
  palm::DlpVersion version_ = palm::kDlp10;
};

}  // namespace sormel::host
