#include "LoggerServerSink.h"
#include "common.h"

#include <glog/logging.h>

void initLogging(bool useLoggerServer, const std::string& name)
{
    // glog keeps the pointer it is given as the program's name, so the text lives for the process.
    static std::string programName;
    if (google::IsGoogleLoggingInitialized())
        return;
    programName = name.size() < 16 ? std::string(16 - name.size(), ' ') + name : name;
    google::InitGoogleLogging(programName.c_str());
    for (const google::LogSeverity severity : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR,
                                               google::GLOG_FATAL}) {
        google::SetLogDestination(severity, "");
        google::SetLogSymlink(severity, "");
    }
    FLAGS_log_prefix = false;
    if (useLoggerServer) {
        google::AddLogSink(LoggerServerSink::getOrCreate(name, true));
    } else {
        FLAGS_logtostderr = true;
        FLAGS_alsologtostderr = true;
        FLAGS_minloglevel = 0;
    }
}
