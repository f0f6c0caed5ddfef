// The built-in word lists: short lists of our own, one word per line.
#include "platform/filter/filter.h"

namespace filter {

namespace {

// Epidemic-related.
constexpr std::string_view kEpidemic =
    "假疫苗\n"
    "疫情谣言\n"
    "偏方包治\n"
    "fake vaccine\n";

// Miscellaneous.
constexpr std::string_view kMisc =
    "代开发票\n"
    "刷单返利\n"
    "私服外挂\n"
    "gold farming bot\n";

// Political.
constexpr std::string_view kPolitical =
    "煽动闹事\n"
    "非法集会\n"
    "riot call\n";

// Violence.
constexpr std::string_view kViolence =
    "砍人\n"
    "炸药配方\n"
    "bomb recipe\n";

// Public livelihood.
constexpr std::string_view kLivelihood =
    "套路贷\n"
    "高利贷\n"
    "传销\n"
    "loan shark\n";

// Pornography.
constexpr std::string_view kPornography =
    "色情网站\n"
    "裸聊\n"
    "porn\n";

// Supplementary.
constexpr std::string_view kSupplementary =
    "赌博网站\n"
    "账号买卖\n"
    "casino bonus\n";

// Corruption.
constexpr std::string_view kCorruption =
    "行贿\n"
    "受贿\n"
    "bribe\n";

// Temporary supplementary.
constexpr std::string_view kTemporary =
    "代练封号\n"
    "刷钻\n";

}  // namespace

const std::vector<std::string_view>& BuiltinLists() {
  static const std::vector<std::string_view> lists = {kEpidemic,    kMisc,        kPolitical,
                                                      kViolence,    kLivelihood,  kPornography,
                                                      kSupplementary, kCorruption, kTemporary};
  return lists;
}

}  // namespace filter
