// The workers of SFTP transfers: a download or an upload of one file or a whole folder over an SFTP
// client of the transfer's own, run on a worker thread. They report progress into the transfer and
// stop at its cancel flag (TransferCanceled) before each folder read, each file and each piece.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>

#include "rpc/transfers.hpp"
#include "term/ssh/connection.hpp"
#include "term/ssh/sftp.hpp"

namespace qv::rpc::sftp_copy {

namespace fs = std::filesystem;

struct TransferCanceled : std::runtime_error {
  TransferCanceled() : std::runtime_error("transfer_canceled") {}
};

// download: copies the remote file or folder into local_dir (which exists). A file takes the next
// free name ("name (1).ext"...) and its local path is returned; a folder is made likewise as a new
// folder and filled with the safe names of the remote tree (links skipped), and the answer is empty.
// A failure removes only the file in progress.
std::string download(qv::term::SftpClient& c, transfers::Transfer& t, const std::string& remote,
                     const fs::path& local_dir);
// upload: copies the local file or folder into remote_dir (a folder merges into a remote one of the
// same name). Each file is written under a temporary name beside its target and renamed over it only
// once its size checks out, so a failed or cancelled upload leaves an earlier remote file as it was.
// Answers the remote path of a single file, or empty for a folder.
std::string upload(qv::term::SftpClient& c, transfers::Transfer& t, const fs::path& local,
                   const std::string& remote_dir);

}  // namespace qv::rpc::sftp_copy
