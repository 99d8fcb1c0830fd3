// The recording family's handles: a topic recorder, a started recording and
// one monitor of a recording.
#pragma once

#include "frame/handle.hpp"
#include "kivo_sdk_c.h"
#include "recording/active_recording.hpp"
#include "recording/monitor.hpp"
#include "recording/topic_recorder.hpp"

struct KivoTopicRecorder : kivo_sdk_c::HandleCell<kivo_sdk_c::TopicRecorder> {};
struct KivoRecordingHandle : kivo_sdk_c::HandleCell<kivo_sdk_c::ActiveRecording> {};
struct KivoRecordingSubscription : kivo_sdk_c::HandleCell<kivo_sdk_c::RecordingMonitor> {};
