/*
 * Rejects a drop of zero or several files, and a single folder; a path whose folder check fails,
 * such as a missing one, is taken.
 */
#include "DropRule.h"

#include <system_error>

namespace orbelin {

std::variant<std::filesystem::path, DropRule::Rejected> DropRule::decide(
    const std::vector<std::filesystem::path>& files) {
  if (files.size() != 1) return Rejected{"请拖入单个文件", "可先将文件夹压缩后再选择。"};
  std::error_code error;
  if (std::filesystem::is_directory(files.front(), error)) {
    return Rejected{"请拖入单个文件", "暂不支持直接拖入文件夹，请先压缩后再选择。"};
  }
  return files.front();
}

}  // namespace orbelin
