// The result codes: the texts of sar_error and the key service's code
// table, each checked against the published list it was made from, kept
// here as text and read independently of the library's own tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "network/kms_err.h"
#include "saf_api.h"

namespace {

// The SDK's own and the key service's rows, in code order: low byte, text.
const char kSdkRows[] = R"(33 "设备已存在"; 34 "IO文件太小,需要创建大文件"; )"
                        R"(35 "需要指定IO文件路径"; 36 "通用信息已存在"; )"
                        R"(37 "协同签名生成私钥错误"; 38 "协同签名生成公钥错误"; )"
                        R"(39 "协同签名导入签名公钥错误"; 3A "协同签名导入加密公钥错误"; )"
                        R"(3B "协同签名第一步错误"; 3C "协同签名第二步错误"; )"
                        R"(3D "解密KA第一步错误"; 3E "解密KA第二步错误"; )"
                        R"(3F "获取协同密钥序列号异常"; 40 "授权码为空"; )"
                        R"(41 "没有找到授权信息"; 42 "协同签名参数校验失败"; )"
                        R"(43 "协同验签失败"; 44 "协同解密参数校验失败"; 45 "检查token失败"; )"
                        R"(46 "认证超时"; 47 "校验认证信息失败"; 48 "查询充注记录失败"; )"
                        R"(49 "充注密钥已耗尽"; 4A "无效的密钥序列号"; 4B "获取充注密钥失败"; )"
                        R"(4C "会话密钥新增 dolv路由计算异常"; 4D "密钥长度超出限制"; )"
                        R"(4E "会话id不匹配"; 4F "非法会话id"; 50 "会话密钥长度超出限制"; )"
                        R"(51 "会话id已存在"; 52 "会话id不存在"; 53 "拉取密钥超时"; )"
                        R"(54 "拉取会话密钥失败"; 55 "会话密钥鉴权失败"; )"
                        R"(56 "会话密钥鉴权地址为空"; 57 "会话密钥hash不匹配"; )"
                        R"(58 "密服平台计算mac失败"; 59 "解析响应失败"; 5A "网络错误"; )"
                        R"(5B "网络超时"; 5C "密服平台错误"; 5D "解析配置错误"; )"
                        R"(5E "加载SKF错误"; 5F "缺少SKF库"; 60 "SKF介质过多"; 61 "未找到SKF设备"; )"
                        R"(62 "设备状态发生变化"; 63 "需要重新入网"; 64 "服务端接口调用失败"; )"
                        R"(65 "查询参数为空"; 66 "查询充注记录异常"; 67 "介质密钥用尽"; )"
                        R"(68 "在线充注密钥启用失败,无预充注记录"; )"
                        R"(69 "在线充注密钥启用失败,重复启用且查无上次记录"; )"
                        R"(6A "mongo查询异常"; 6B "充注记录关联mongo记录查询失败"; )"
                        R"(6C "参数密钥充注长度应为16倍数"; 6D "参数密钥充注长度为空"; )"
                        R"(6E "参数密钥充注长度超出限制"; 6F "公钥proto反序列化失败"; )"
                        R"(70 "密钥充注参数存在为空"; 71 "密钥充注参数校验失败"; )"
                        R"(72 "密钥预充注参数校验失败"; 73 "密钥预充注认证校验值不通过"; )"
                        R"(74 "充注密钥启用失败,密钥已启用"; )"
                        R"(75 "充注密钥启用失败,无预充注记录"; 76 "密钥更新参数校验失败"; )"
                        R"(77 "充注密钥启用失败,无正常充注记录"; 78 "密钥查询参数校验失败"; )"
                        R"(79 "密钥查询索引长度的和超出"; 7A "密钥索引偏差超出范围"; )"
                        R"(7B "跨域密钥充注参数存在为空"; 7C "跨域密钥充注超过最大值10K"; )"
                        R"(7D "跨域充注失败"; 7E "跨域充注,调用DOLV计算跨域路由失败"; )"
                        R"(7F "跨域充注超时"; 80 "新增协同密钥参数校验失败"; )"
                        R"(81 "协同服务未开启"; 82 "协同验签参数校验失败"; )"
                        R"(83 "获取协同密钥序列号异常"; 84 "密钥新增参数校验失败"; )"
                        R"(85 "密钥有效期超出最大限制"; 86 "保护公钥参数校验失败"; )"
                        R"(87 "会话id参数校验失败"; 88 "密钥批量新增参数校验失败"; )"
                        R"(89 "密钥操作参为空"; 8A "密钥操作参数校验失败"; )"
                        R"(8B "密钥鉴权参数校验失败"; 8C "密钥鉴权失败"; )"
                        R"(8D "密钥鉴权url未配置"; 8E "密钥鉴权参数异常"; )"
                        R"(8F "密钥批量查询参数校验失败"; 90 "密钥鉴权结果失败"; )"
                        R"(91 "密钥参数异常"; 92 "有效期参数校验失败"; )"
                        R"(93 "有效期单位参数校验失败"; )"
                        R"(94 "有效期和有效期单位参数存在为空"; )"
                        R"(95 "会话密钥新增,用户账号为空"; 96 "会话密钥新增,账号类型错误"; )"
                        R"(97 "会话密钥查询,生成查询凭证失败"; )"
                        R"(98 "会话密钥查询,请求凭证有误"; 99 "会话密钥新增,路由类型错误"; )"
                        R"(9A "会话密钥新增,应用id不能为空"; 9B "会话密钥新增,路由地址有误"; )"
                        R"(9C "非对称密钥新增失败"; 9D "会话id密钥长度超出最大限制"; )"
                        R"(9E "会话密钥新增,运算模式有误"; 9F "接收会话密钥失败"; )"
                        R"(A0 "会话密钥新增,参数校验失败"; A1 "接收会话密钥,密钥块为空"; )"
                        R"(A2 "会话密钥查询,用户无权限"; )"
                        R"(A3 "接收会话密钥,hash一致性校验错误"; )"
                        R"(A4 "会话密钥新增,km拉取密钥为空"; )"
                        R"(A5 "会话密钥新增,dolv路由计算为空"; )"
                        R"(A6 "密钥中继通知,参数校验失败"; )"
                        R"(A7 "密钥拉取,调用dolv密钥通知异常"; A8 "密钥拉取超时"; )"
                        R"(A9 "密钥拉取,调用dolv密钥中继通知返回失败"; AA "密钥拉取失败"; )"
                        R"(AB "会话id格式不正确,请检查"; AC "跨域密钥申请参数校验失败"; )"
                        R"(AD "跨域密钥获取参数校验失败"; AE "跨域密钥记录获取失败"; )"
                        R"(AF "跨域密钥批量申请参数校验失败"; B0 "会话密钥查询,无密钥数据"; )"
                        R"(B1 "查询密钥参数校验失败"; B2 "密钥类型参数为空"; )"
                        R"(B3 "密钥类型参数未定义"; B4 "密钥查询索引长度和超出"; )"
                        R"(B5 "会话密钥新增,是否鉴权错误"; B6 "会话密钥新增,密钥类型为空"; )"
                        R"(B7 "无效的token"; B8 "群组密钥鉴权更新参数id不能为空"; )"
                        R"(B9 "群组密钥鉴权配置参数检查失败"; BA "密钥类型不存在"; )"
                        R"(BB "单对单密钥鉴权失败"; BC "群组密钥鉴权失败"; )"
                        R"(BD "群组密钥配置鉴权地址查询为空"; )"
                        R"(BE "群组密钥鉴权配置AppId不能重复绑定"; )"
                        R"(BF "调用门户获取菜单信息异常"; C0 "KM资源寻址接口(otn)异常"; )"
                        R"(C1 "跨域密钥申请异常"; C2 "跨域密钥申请超时"; )"
                        R"(C3 "请检查会话密钥批量申请keyType值不正确"; )"
                        R"(C4 "批量申请会话密钥一次最多不能超过20条"; )"
                        R"(C5 "群组密钥鉴权异常"; C6 "会话密钥新增会话id和系统id不匹配"; )"
                        R"(C7 "访问无权限"; C8 "令牌过期"; C9 "令牌无效"; )"
                        R"(CA "充注密钥两帧登录,请重新登录"; )"
                        R"(CB "充注密钥第二帧登录,校验值macAb验证失败"; CC "令牌创建失败"; )"
                        R"(CD "介质重复绑定"; CE "业务未开通"; CF "用户介质绑定失败"; )"
                        R"(D0 "系统错误"; D1 "根据账号获取介质信息失败"; )"
                        "D2 \"用户一个账号只能绑定一个SIM卡\"; D3 \"介质未绑定账号\".";

// The key service's codes: "a..b -> x..y" maps element by element, "each"
// maps a run to one code.
const char kServiceRuns[] =
    R"(3000..3001 -> 0x0A000048..0x0A000049; 3002..3006 -> 0x0A000065..0x0A000069; )"
    R"(3011 -> 0x0A00004B; 3012 -> 0x0A00006A; 3013 -> 0x0A00006A; 3014 -> 0x0A00006B; )"
    R"(3019..3021 -> 0x0A00006C..0x0A00006E; 3022..3030 -> 0x0A00006E..0x0A000076; )"
    R"(3031 -> 0x0A000076; 3032 -> 0x0A000077; 3040 -> 0x0A000078; 3041 -> 0x0A000078; )"
    R"(3042 -> 0x0A000079; 3043 -> 0x0A000078; 3044 -> 0x0A00006E; 3045 -> 0x0A00006E; )"
    R"(3046 -> 0x0A000049; 3047 -> 0x0A000079; 3048..3053 -> 0x0A00007A each; )"
    R"(3054..3059 -> 0x0A00007A..0x0A00007F; 3100..3101 -> 0x0A000080..0x0A000081; )"
    R"(3110 -> 0x0A000042; 3111 -> 0x0A000042; 3120 -> 0x0A000082; 3121 -> 0x0A000043; )"
    R"(3130 -> 0x0A000044; 3140 -> 0x0A000083; 3400 -> 0x0A000084; 3401 -> 0x0A00004B; )"
    R"(3402 -> 0x0A000051; 3403 -> 0x0A000085; 3404 -> 0x0A00004D; 3405 -> 0x0A000086; )"
    R"(3406 -> 0x0A000086; 3407 -> 0x0A000078; 3408..3409 -> 0x0A000087..0x0A000088; )"
    R"(3410 -> 0x0A000085; 3411 -> 0x0A00004D; 3412 -> 0x0A00004D; )"
    R"(3413..3414 -> 0x0A000089..0x0A00008A; 3415..3416 -> 0x0A000089..0x0A00008A; )"
    R"(3417 -> 0x0A00008A; 3418..3421 -> 0x0A00008A..0x0A00008D; 3422..3424 -> 0x0A00008C each; )"
    R"(3425..3426 -> 0x0A00008E..0x0A00008F; 3427 -> 0x0A00008E; 3428 -> 0x0A000090; )"
    R"(3429 -> 0x0A00008E; 3430 -> 0x0A00008E; 3431 -> 0x0A000091; 3432 -> 0x0A000091; )"
    R"(3433 -> 0x0A00008C; 3434 -> 0x0A00004D; 3435 -> 0x0A000085; 3436 -> 0x0A00008A; )"
    R"(3437..3439 -> 0x0A000092..0x0A000094; 3440..3465 -> 0x0A000092..0x0A0000AB; )"
    R"(3600..3602 -> 0x0A0000AC..0x0A0000AE; 3603..3605 -> 0x0A0000AE..0x0A0000B0; )"
    R"(3606 -> 0x0A00004C; 3900..3905 -> 0x0A0000B1..0x0A0000B6; )"
    R"(1406..1421 -> 0x0A0000B7..0x0A0000C6; 2001 -> 0x0A0000C7; 2003 -> 0x0A0000C8; )"
    R"(2005 -> 0x0A0000C9; 1068..1069 -> 0x0A0000CA..0x0A0000CB; )"
    R"(2020..2023 -> 0x0A0000CC..0x0A0000CF; 500 -> 0x0A0000D0; 3091 -> 0x0A0000D1; )"
    "2024..2025 -> 0x0A0000D2..0x0A0000D3";

// The items of a list joined by "; " and ended by ".".
std::vector<std::string> items(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t next = text.find("; ", at);
    if (next == std::string::npos) next = text.size();
    out.push_back(text.substr(at, next - at));
    at = next + 2;
  }
  return out;
}

std::vector<std::pair<int32_t, std::string>> sdkRows() {
  std::vector<std::pair<int32_t, std::string>> rows;
  for (const std::string &item : items(kSdkRows)) {
    // XX "text"
    EXPECT_TRUE(item.size() > 5 && item[2] == ' ' && item[3] == '"' && item.back() == '"') << item;
    rows.emplace_back(0x0A000000 | std::stoi(item.substr(0, 2), nullptr, 16), item.substr(4, item.size() - 5));
  }
  return rows;
}

std::vector<std::pair<int64_t, uint32_t>> servicePairs() {
  std::vector<std::pair<int64_t, uint32_t>> pairs;
  for (const std::string &item : items(kServiceRuns)) {
    // a -> 0xX, a..b -> 0xX..0xY (element by element) or a..b -> 0xX each
    long long first = 0, last = 0;
    unsigned saf = 0, safLast = 0;
    char tail[8] = "";
    bool stepping = false;
    if (std::sscanf(item.c_str(), "%lld..%lld -> 0x%X..0x%X", &first, &last, &saf, &safLast) == 4) {
      stepping = true;
      EXPECT_EQ(safLast - saf, static_cast<unsigned>(last - first)) << item;
    } else if (std::sscanf(item.c_str(), "%lld..%lld -> 0x%X %7s", &first, &last, &saf, tail) == 4) {
      EXPECT_STREQ(tail, "each") << item;
    } else {
      EXPECT_EQ(std::sscanf(item.c_str(), "%lld -> 0x%X", &first, &saf), 2) << item;
      last = first;
    }
    for (long long code = first; code <= last; ++code) {
      pairs.emplace_back(code, saf + (stepping ? static_cast<uint32_t>(code - first) : 0));
    }
  }
  return pairs;
}

TEST(ResultTexts, SdkRowsMatchTheListInCodeOrder) {
  auto rows = sdkRows();
  ASSERT_EQ(rows.size(), 161u);
  EXPECT_EQ(rows.front().first, 0x0A000033);
  EXPECT_EQ(rows.back().first, 0x0A0000D3);
  for (const auto &[code, text] : rows) EXPECT_EQ(sar_error(code), text) << std::hex << code;
}

TEST(ResultTexts, DeviceRowsCarryTheStandardsDescriptions) {
  struct Case {
    int32_t code;
    const char *text;
  } cases[] = {
      {0, "成功"},
      {0x0A000001, "失败"},
      {0x0A000002, "异常错误"},
      {0x0A000003, "不支持的服务"},
      {0x0A000005, "无效的句柄"},
      {0x0A000006, "无效的参数"},
      {0x0A00000C, "未初始化"},
      {0x0A00000E, "内存错误"},
      {0x0A000011, "输入数据错误"},
      {0x0A000020, "缓冲区不足"},
      {0x0A00002D, "用户没有登录"},
      {0x0A000032, "已达到最大可管理容器数"},
  };
  for (const Case &c : cases) EXPECT_STREQ(sar_error(c.code), c.text) << std::hex << c.code;
  for (int32_t code = 0x0A000001; code <= 0x0A000032; ++code) {
    EXPECT_STRNE(sar_error(code), "未知错误") << std::hex << code;
  }
}

TEST(ServiceCodes, TableIsTheListExpandedInOrder) {
  auto pairs = servicePairs();
  ASSERT_EQ(pairs.size(), 161u);
  ASSERT_EQ(kms_err_table.size(), pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(kms_err_table[i].service, pairs[i].first) << i;
    EXPECT_EQ(kms_err_table[i].saf, pairs[i].second) << i;
    EXPECT_EQ(KMS_convertErr(pairs[i].first), pairs[i].second) << pairs[i].first;
  }
}

TEST(ServiceCodes, UnmappedCodesAreTheKeyServiceError) {
  for (int64_t code : {0LL, -1LL, 200LL, 3007LL, 9999LL, 0x0A000049LL, 1LL << 40}) {
    EXPECT_EQ(KMS_convertErr(code), 0x0A00005Cu) << code;
  }
  EXPECT_EQ(KMS_convertErr(3001), 0x0A000049u);
  EXPECT_STREQ(sar_error(0x0A00005C), "密服平台错误");
}

}  // namespace
