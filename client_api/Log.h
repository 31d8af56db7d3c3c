// Writing to the client API's log:
//
//   WUJ_LOG_INFO << "初始化成功";
//   WUJ_LOG_ERROR << "初始化鉴权失败，ret:" << std::hex << r;
//
// A record is built in its own stream and handed, with the source file and
// line, to the one function that writes every record (it holds the log
// mutex, which the reconfiguration holds too). Values follow the text
// directly; nothing is added between them.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace wuj {

enum class LogLevel { Info, Error };

// Writes one record to easylogging++'s "default" logger. Never throws; a
// record that cannot be written is dropped.
void writeLogRecord(LogLevel level, const char *file, int line, const std::string &message) noexcept;

// text with every control character written as \xNN, for values that come
// from outside (device names and serials), so that they cannot start a
// forged record.
std::string printable(std::string_view text);

class LogRecord {
 public:
  LogRecord(LogLevel level, const char *file, int line) : m_Level(level), m_File(file), m_Line(line) {}
  LogRecord(const LogRecord &) = delete;
  LogRecord &operator=(const LogRecord &) = delete;
  ~LogRecord() { writeLogRecord(m_Level, m_File, m_Line, m_Text.str()); }

  template <class T>
  LogRecord &operator<<(const T &value) {
    m_Text << value;
    return *this;
  }
  LogRecord &operator<<(std::ios_base &(*manipulator)(std::ios_base &)) {
    m_Text << manipulator;
    return *this;
  }

 private:
  LogLevel m_Level;
  const char *m_File;
  int m_Line;
  std::ostringstream m_Text;
};

}  // namespace wuj

#define WUJ_LOG_INFO ::wuj::LogRecord(::wuj::LogLevel::Info, __FILE__, __LINE__)
#define WUJ_LOG_ERROR ::wuj::LogRecord(::wuj::LogLevel::Error, __FILE__, __LINE__)
