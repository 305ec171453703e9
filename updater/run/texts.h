// Every text the user reads, in one table: the window's initial texts, what the run writes into
// it, its message boxes and their buttons. They stand exactly as the window shows them; the
// window and the run take them from here, and the tests compare against their own copies.
#pragma once

namespace pelmora::text {

// The window as it opens.
inline constexpr char kCaption[] = "Pelmora在线升级";
inline constexpr char kWaiting[] = "正在等待执行更新";   // the headline
inline constexpr char kStatusGroup[] = "状态";          // the group box around the status
inline constexpr char kUpdating[] = "正在更新";         // the status box
inline constexpr char kCancel[] = "取消";               // the button
inline constexpr char kGridContent[] = "下载内容";      // the grid's column headers
inline constexpr char kGridStatus[] = "状态";

// The check.
inline constexpr char kFetching[] = "正在获取服务器更新资料...";
inline constexpr char kFetchingMessage[] = "正在获取服务器更新资料";
inline constexpr char kUpToDateTitle[] = "感谢使用Pelmora在线升级．";
inline constexpr char kUpToDateMessage[] =
    "您的计算机的Pelmora软件及组件都是最新的，没有可升级文件．";
inline constexpr char kCheckFailedTitle[] = "无法获取服务器更新资料．";
inline constexpr char kCheckFailedMessage[] = "无法连接升级服务器或服务器资料有误，请稍后再试．";
// The administrator's policy turned updating off: the headline, the status and the box.
inline constexpr char kTurnedOff[] = "在线升级已由系统管理员关闭．";
// The download's row: "Pelmora <version> 文件大小:<size>".
inline constexpr char kOfferedProgram[] = "Pelmora ";
inline constexpr char kOfferedSize[] = " 文件大小:";

// The download and what follows it.
inline constexpr char kDownloading[] = "正在下载更新文件...";
inline constexpr char kStatusDownloading[] = "下载中(HTTP)...";
inline constexpr char kStatusDownloaded[] = "下载完成,后续处理...";
inline constexpr char kRunFinished[] = "执行在线升级完毕.";
inline constexpr char kFinished[] = "完成";  // the status of a done update, and the button
inline constexpr char kNetworkFailed[] = "失败-HTTP 网络出错或源文件不存在.";
inline constexpr char kWriteFailed[] = "失败-无法写入临时文件.";
inline constexpr char kSignatureFailed[] = "失败-文件签名校验未通过.";
inline constexpr char kWrongVersion[] = "失败-下载文件版本不符.";
inline constexpr char kReplaceFailed[] = "失败-无法替换Pelmora.exe,请关闭Pelmora后重试.";

// Message boxes.
inline constexpr char kBoxCaption[] = "在线升级";
inline constexpr char kAlreadyRunning[] = "Pelmora在线升级程序已在运行．";
inline constexpr char kQuestionCompleted[] = "在线升级完成，是否现在运行Pelmora?";
inline constexpr char kQuestionNotCompleted[] = "在线升级未完成，是否现在运行Pelmora?";
// The buttons, where the toolkit's own would follow the system's language (Qt; Windows names
// its own in the system's).
inline constexpr char kOk[] = "确定";
inline constexpr char kYes[] = "是(&Y)";
inline constexpr char kNo[] = "否(&N)";

}  // namespace pelmora::text
