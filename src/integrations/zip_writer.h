#pragma once

// A ZIP archive of a folder's regular files, compressed with deflate.
//
//   vardelin::write_folder_archive(bundle / "cowork" / "vardelin", bundle / "Vardelin-Cowork.zip");

#include <filesystem>

namespace vardelin {

// Writes, at `target` (which must not exist; mode 0600), an archive of every regular file under
// `folder`, recursively, without following links: members named by their path relative to
// `folder` with "/" separators, in path order compared component by component, deflated, with
// no folder members. Throws std::system_error when the archive cannot be written or a file
// read, WorkspaceError when a file is too large for the guarded read.
void write_folder_archive(const std::filesystem::path& folder, const std::filesystem::path& target);

}  // namespace vardelin
