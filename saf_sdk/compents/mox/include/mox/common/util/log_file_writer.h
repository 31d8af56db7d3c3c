/* Log files and retention: the file channel of the logger writes into one
 * current file of a log directory. LogFileWriter names it from a template
 * (which may hold date variables), rolls over to a new file when the local
 * date changes the name or when the file is full ("x.log", then
 * "x.[slice1].log", "x.[slice2].log", ...), and hands every finished file to
 * LogManager, which enforces the limits of one file, of the number of
 * finished files, of their total size and of their age, deleting the oldest
 * first. Only files ending in ".log" that the filter accepts are ever
 * deleted. Every operation runs under the logger's mutex. */
#ifndef MOX_COMMON_UTIL_LOG_FILE_WRITER_H
#define MOX_COMMON_UTIL_LOG_FILE_WRITER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "mox/common/util/log_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LogFileWriter LogFileWriter;

/* The registered (finished) files of a manager, oldest first. */
typedef struct LogFileSet LogFileSet;

/* Retention of one log directory. A plain record, so that it can live in
 * place (LogManager_init / LogManager_destroy) or on the heap (LogManager_new
 * / LogManager_free); its fields are the manager's own. */
typedef struct LogManager {
  LogManagerConfig config; /* copied at set-up */
  LogFileSet *files;       /* null when neither a file count nor a total limit is set */
  int64_t used;            /* total size of the registered files; -1 without `files` */
  uint64_t nextSeq;        /* registration order: breaks ties of equal times */
} LogManager;

/* Sets up `manager` (a zeroed or destroyed record) in place from a copy of
 * `config`; false, with a console error, when both the total and the
 * single-file limit are set and the total is the smaller, or when memory runs
 * out (the record is then zeroed). */
bool LogManager_init(LogManager *manager, const LogManagerConfig *config);
/* Forgets every registered file (the files stay on disk) and leaves the
 * record zeroed; it may be set up again with LogManager_init. */
void LogManager_destroy(LogManager *manager);
/* LogManager_init on a new record; null where LogManager_init fails. */
LogManager *LogManager_new(const LogManagerConfig *config);
/* LogManager_destroy, then frees the record (null is ignored). */
void LogManager_free(LogManager *manager);
/* Forgets every registered file (the files stay on disk); the manager keeps
 * its settings and stays usable. */
void LogManager_clear(LogManager *manager);
/* Whether the manager was made from a config equal to `config` in all six
 * fields (the filter and remover by identity). */
bool LogManager_sameConfig(const LogManager *manager, const LogManagerConfig *config);
/* Applies the retention rules to the file `path` and registers it, with
 * `millis` as its time (its last status change when 0 or less). Files not
 * ending in ".log", not accepted by the filter or not regular are left
 * alone. False on a file-system error or a failed registration. */
bool LogManager_add(LogManager *manager, const char *path, int64_t millis);
/* Deletes the oldest registered file; false when none is registered. */
bool LogManager_pop(LogManager *manager);
/* Registers one file and adds its size to the used total. */
bool LogManager_cache(LogManager *manager, const char *path, int64_t millis, int64_t size);
/* Drops the registration of `path` without deleting it (the writer is about
 * to append to it); true when it was registered. */
bool LogManager_forget(LogManager *manager, const char *path);
/* Bytes the next file may take: the single-file limit or the room left
 * under the total limit, whichever is smaller; -1 for unlimited. */
int64_t LogManager_currWriteLimit(const LogManager *manager);
/* Number of registered files; -1 when neither a file count nor a total size
 * limit is set (nothing is registered then). */
int64_t LogManager_window(const LogManager *manager);
/* Registers every entry of `directory` (and below it when `recursive`);
 * false when the directory cannot be listed. */
bool LogManager_exec(LogManager *manager, const char *directory, bool recursive);

LogFileWriter *LogFileWriter_new(void);
/* Destroys and frees the writer (null is ignored); the manager stays. */
void LogFileWriter_free(LogFileWriter *writer);
/* Takes the directory and name template of `path` (the name must end in
 * ".log") and the manager (null: no retention, one file without limit);
 * with a manager the directory is scanned and its files registered. No file
 * is open afterwards. */
bool LogFileWriter_init(LogFileWriter *writer, const char *path, LogManager *manager);
/* Writes `count` bytes, rolling over as needed (a record that does not fit
 * continues in the next file); true when every byte was written. The room
 * left is judged from the file's real size, that check and the write under
 * an flock of the file, so that another process appending to it counts. */
bool LogFileWriter_write(LogFileWriter *writer, const char *bytes, size_t count, const LogRecord *record);
/* A test seam: called by LogFileWriter_write with the open file's path
 * between its look at the file's size and its write, under the flock, so
 * that a test can stop one writer there while another writes. Null (the
 * default) calls nothing. */
typedef void (*LogWriteSeam)(const char *path);
void LogFileWriter_setWriteSeam(LogWriteSeam seam);
/* Finishes the current file and takes a new name template (ending in ".log");
 * the next write opens a new file. */
bool LogFileWriter_changeNameFmt(LogFileWriter *writer, const char *tmpl);
/* Closes the current file and registers it with the manager. */
bool LogFileWriter_finish(LogFileWriter *writer);
/* Opens `name` in the directory for appending. An existing file's present
 * size counts against the write limit. */
bool LogFileWriter_open(LogFileWriter *writer, const char *name);
bool LogFileWriter_initialPreWrite(LogFileWriter *writer, const LogRecord *record);
bool LogFileWriter_nextPreWrite(LogFileWriter *writer, const LogRecord *record);
/* Closes the file and frees the texts; the manager is not freed here. */
void LogFileWriter_destroy(LogFileWriter *writer);

const char *LogFileWriter_dir(const LogFileWriter *writer);
const char *LogFileWriter_nameFmt(const LogFileWriter *writer);
/* Name of the open file; empty while none is open. */
const char *LogFileWriter_currentName(const LogFileWriter *writer);
/* Bytes the open file may still take; negative: unlimited. */
int64_t LogFileWriter_writeLimit(const LogFileWriter *writer);

#ifdef __cplusplus
}
#endif

#endif
