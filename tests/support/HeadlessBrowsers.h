#pragma once

// Debian's Chromium and Firefox ESR, headless, on fresh profiles that reach nothing beyond this
// computer: the flags that start each on a page.
#include <QFile>
#include <QString>
#include <QStringList>

// Chromium on a fresh profile, with nothing of its own going out.
inline QStringList ChromiumFlags(const QString& Profile)
{
    return { "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + Profile };
}

// Firefox on a fresh profile that reaches loopback only: every other address goes to a proxy that
// is not there, and nothing is updated or reported.
inline QStringList FirefoxFlags(const QString& Profile)
{
    QFile prefs(Profile + QStringLiteral("/user.js"));
    if (prefs.open(QIODevice::WriteOnly)) {
        for (const char* pref : { R"("network.proxy.type", 1)", R"("network.proxy.http", "127.0.0.1")",
                 R"("network.proxy.http_port", 9)", R"("network.proxy.ssl", "127.0.0.1")",
                 R"("network.proxy.ssl_port", 9)", R"("network.proxy.allow_hijacking_localhost", false)",
                 R"("app.update.disabledForTesting", true)", R"("browser.shell.checkDefaultBrowser", false)",
                 R"("datareporting.policy.dataSubmissionEnabled", false)",
                 R"("toolkit.telemetry.reportingpolicy.firstRun", false)",
                 R"("network.captive-portal-service.enabled", false)",
                 R"("network.connectivity-service.enabled", false)",
                 R"("browser.safebrowsing.update.enabled", false)", R"("extensions.update.enabled", false)" })
            prefs.write(QByteArray("user_pref(") + pref + ");\n");
    }
    return { "--headless", "--no-remote", "--profile", Profile };
}

// The browsers a test runs in, by the name of their program.
struct HeadlessBrowser {
    const char* Name;
    QStringList (*Flags)(const QString& Profile);
};
inline constexpr HeadlessBrowser HeadlessBrowsers[]
    = { { "chromium", ChromiumFlags }, { "firefox-esr", FirefoxFlags } };
