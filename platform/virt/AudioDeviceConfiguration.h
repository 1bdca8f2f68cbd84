#pragma once
// The machine's sound devices. A virtio sound device carries streams: an output
// stream plays into a sink (the host's speakers), an input stream records from a
// source (the host's microphone).

#include <memory>
#include <vector>

namespace pelko::platform {

class HostAudioOutputStreamSink {};
class HostAudioInputStreamSource {};

class VirtioSoundDeviceStreamConfiguration {
public:
    virtual ~VirtioSoundDeviceStreamConfiguration() = default;
};

class VirtioSoundDeviceOutputStreamConfiguration : public VirtioSoundDeviceStreamConfiguration {
public:
    const std::shared_ptr<HostAudioOutputStreamSink>& sink() const { return m_sink; }
    void setSink(std::shared_ptr<HostAudioOutputStreamSink> sink) { m_sink = std::move(sink); }

private:
    std::shared_ptr<HostAudioOutputStreamSink> m_sink;
};

class VirtioSoundDeviceInputStreamConfiguration : public VirtioSoundDeviceStreamConfiguration {
public:
    const std::shared_ptr<HostAudioInputStreamSource>& source() const { return m_source; }
    void setSource(std::shared_ptr<HostAudioInputStreamSource> source) { m_source = std::move(source); }

private:
    std::shared_ptr<HostAudioInputStreamSource> m_source;
};

class AudioDeviceConfiguration {
public:
    virtual ~AudioDeviceConfiguration() = default;
};

class VirtioSoundDeviceConfiguration : public AudioDeviceConfiguration {
public:
    using Streams = std::vector<std::shared_ptr<VirtioSoundDeviceStreamConfiguration>>;
    const Streams& streams() const { return m_streams; }
    void setStreams(Streams streams) { m_streams = std::move(streams); }

private:
    Streams m_streams;
};

}  // namespace pelko::platform
