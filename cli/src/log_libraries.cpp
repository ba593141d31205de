// The compiled parts of spdlog and fmt, built into fakton-cli from the libraries' own headers and
// placed ahead of the shared libraries in the link: the program no longer records libspdlog and
// libfmt as needed, so a start maps two libraries fewer and binds none of their ~1,200 symbols.
// The rest of the code is compiled as for the shared libraries (the same declarations); only the
// definitions come from here. The PDF module keeps the shared ones: it gets the program's sink.
// This source holds spdlog's core; fmt, the pattern formatter and the sinks have one each
// (log_libraries_*.cpp), so that the parts compile side by side.

#include <mutex>

#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/spdlog-inl.h>

// spdlog's explicit instantiations (what its compiled library builds); the sinks' own are in
// log_libraries_sinks.cpp.
template class SPDLOG_API spdlog::sinks::base_sink<std::mutex>;
template class SPDLOG_API spdlog::sinks::base_sink<spdlog::details::null_mutex>;
