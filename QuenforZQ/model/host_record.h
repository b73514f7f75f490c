// The game host a launcher started, recorded in the game lock's folder: a
// launcher opened later finds it, says truly who runs it and can stop it.
// A process is known by its id, its start time and the boot it runs in, so
// an id the system has since given to another process is never taken for
// the host, nor signalled.
#pragma once

#include <sys/types.h>

#include <QString>
#include <optional>
#include <vector>

struct ProcessId {
    pid_t pid = 0;
    unsigned long long start = 0;  // clock ticks from the boot to its start
    bool operator==(const ProcessId&) const = default;
};

// The process that has this id now, or none.
std::optional<ProcessId> process_now(pid_t pid);
// The process's parent now, or 0.
pid_t parent_of(pid_t pid);
// Whether that very process still runs.
bool still_runs(const ProcessId& id);
// Whether the process runs the program at path: the very file (its device
// and inode), or one of its name that has since been replaced.
bool runs_program(pid_t pid, const QString& program);
// The processes of the program that hold open, as the host does its
// descriptor 3, the lock's place with this device and inode: game hosts
// of ours, proven so without their record.
std::vector<ProcessId> hosts_holding(const QString& program, dev_t device, ino_t inode);

struct HostRecord {
    ProcessId host;
    // The launcher that started it; none once that launcher has let it go.
    std::optional<ProcessId> launcher;
    bool stopped = false;  // a launcher asked it to end
    // Where its output goes, the log the launcher gave it; empty without a
    // log, and in a record of a launcher from before it was kept.
    QString log = {};
    bool operator==(const HostRecord&) const = default;
};

namespace host_record {

QString file(const QString& folder);
// Written whole or not at all; false when it could not be.
bool write(const QString& folder, const HostRecord& record);
// The record as it was written on this boot, whether its host runs or not.
std::optional<HostRecord> load(const QString& folder);
// The record, while its host runs.
std::optional<HostRecord> running(const QString& folder);
// The record while its host, the program, runs; else why it cannot be
// used (it is not there, it is a folder, it names a process that is not
// the game, ...), as the end of a sentence.
struct Checked {
    std::optional<HostRecord> record;
    QString problem;
};
Checked check(const QString& folder, const QString& program);
// Something in the record's place that is not a file goes aside; a note
// when it does, or could not.
QString set_aside(const QString& folder);
void forget(const QString& folder);

}  // namespace host_record
