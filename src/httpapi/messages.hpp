#pragma once

#include <string_view>

// The fixed texts of the error envelope ({"error": …}), in Simplified Chinese as the account
// page shows them to its users. Clients and the API contract match them exactly.
namespace qora::httpapi::messages {

inline constexpr std::string_view kBadRequest = "请求格式无效";
inline constexpr std::string_view kBadCredentials = "邮箱或密码格式无效";
inline constexpr std::string_view kWrongCredentials = "邮箱或密码错误";
inline constexpr std::string_view kEmailTaken = "该邮箱已注册";
inline constexpr std::string_view kAccountUnavailable = "账户暂时不可用";
inline constexpr std::string_view kCountersUnavailable = "运营数据暂时不可用";
inline constexpr std::string_view kNotLoggedIn = "请先登录";
inline constexpr std::string_view kSessionExpired = "登录已过期";
inline constexpr std::string_view kNotAdministrator = "没有管理员权限";
inline constexpr std::string_view kForeignOrigin = "请求来源不被允许";
inline constexpr std::string_view kTooManyAttempts = "尝试次数过多，请稍后再试";

}  // namespace qora::httpapi::messages
