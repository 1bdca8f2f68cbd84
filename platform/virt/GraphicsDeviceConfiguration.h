#pragma once
// The machine's graphics devices. A Mac graphics device drives one or more displays,
// each with its size in pixels and its density.

#include <memory>
#include <vector>

namespace pelko::platform {

class GraphicsDeviceConfiguration {
public:
    virtual ~GraphicsDeviceConfiguration() = default;
};

class MacGraphicsDisplayConfiguration {
public:
    MacGraphicsDisplayConfiguration(int widthInPixels, int heightInPixels, int pixelsPerInch)
        : m_widthInPixels(widthInPixels), m_heightInPixels(heightInPixels), m_pixelsPerInch(pixelsPerInch) {}

    int widthInPixels() const { return m_widthInPixels; }
    int heightInPixels() const { return m_heightInPixels; }
    int pixelsPerInch() const { return m_pixelsPerInch; }

    bool operator==(const MacGraphicsDisplayConfiguration&) const = default;

private:
    int m_widthInPixels;
    int m_heightInPixels;
    int m_pixelsPerInch;
};

class MacGraphicsDeviceConfiguration : public GraphicsDeviceConfiguration {
public:
    const std::vector<MacGraphicsDisplayConfiguration>& displays() const { return m_displays; }
    void setDisplays(std::vector<MacGraphicsDisplayConfiguration> displays) {
        m_displays = std::move(displays);
    }

private:
    std::vector<MacGraphicsDisplayConfiguration> m_displays;
};

}  // namespace pelko::platform
