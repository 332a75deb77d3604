// The workers of SFTP transfers: a download or an upload of one file or a whole folder over an SFTP
// client of the transfer's own, run on a worker thread. They report progress into the transfer and
// stop at its cancel flag (TransferCanceled) before each folder read, each file and each piece; the
// flag also interrupts their SFTP client while it waits for the server.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>

#include "term/ssh/sftp.hpp"
#include "term/ssh/sftp_transfers.hpp"

namespace qv::term::sftp_copy {

namespace fs = std::filesystem;

// LOCAL_NAME_MAX: the longest file name, in bytes, that local file systems take (NAME_MAX of Linux
// and of the others we run on). A remote entry with a longer name cannot be made locally.
constexpr size_t LOCAL_NAME_MAX = 255;

// download: copies the remote file or folder into local_dir (which exists). A file takes the next
// free name ("name (1).ext"...) and its local path is returned; anything but a regular file or a
// folder (a device, a pipe, also behind a link) is refused (SftpError) before it is opened. A folder
// is made likewise as a new folder and filled with the regular files and folders of the remote tree;
// links, special files and entries whose names are unsafe or longer than LOCAL_NAME_MAX are left
// out and counted in a warning, and the answer is empty. A failure removes only the file in progress.
std::string download(SftpClient& c, transfers::Transfer& t, const std::string& remote,
                     const fs::path& local_dir);
// upload: copies the local file or folder into remote_dir (a folder merges into a remote one of the
// same name). Each file is written under a temporary name beside its target and renamed over it only
// once its size checks out, so a failed or cancelled upload leaves an earlier remote file as it was.
// Answers the remote path of a single file, or empty for a folder.
std::string upload(SftpClient& c, transfers::Transfer& t, const fs::path& local,
                   const std::string& remote_dir);

}  // namespace qv::term::sftp_copy
