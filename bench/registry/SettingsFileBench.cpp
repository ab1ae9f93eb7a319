// Reading and writing a settings file as large as the store takes (4 MiB), full of values the
// program never asked for: the file must not slow the start or a save down. Each benchmark reports
// the file's size and its number of values.
#include "platform/registry/RegFileStore.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

const QString KeyPath = QStringLiteral("Software\\Vesk\\User_Quillmark");

// A settings file of at most Bytes bytes: short text values only (Mixed false), or text values,
// numbers and 404-byte binary values mixed, as an export from Windows with many stray entries would
// hold them. The number of values written.
int WriteLargeFile(const QString& Config, qsizetype Bytes, bool Mixed)
{
    QDir().mkpath(Config + QStringLiteral("/Vesk"));
    QByteArray file
        = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark]\n";
    QByteArray binary;
    for (int i = 0; i < 404; ++i)
        binary += (i % 25 == 24 ? "00,\\\n  " : "00,");
    binary.chop(1);
    int values = 0;
    while (true) {
        QByteArray line;
        switch (Mixed ? values % 10 : 2) {
        case 0:
            line = "\"User Cache Data " + QByteArray::number(values) + "\"=hex:" + binary + "\n";
            break;
        case 1:
            line = "\"Number " + QByteArray::number(values) + "\"=dword:0000000a\n";
            break;
        default:
            line = "\"Значення " + QByteArray::number(values) + "\"=\"Текст налаштування номер "
                + QByteArray::number(values) + "\"\n";
        }
        if (file.size() + line.size() > Bytes)
            break;
        file += line;
        ++values;
    }
    QFile out(Config + QStringLiteral("/Vesk/User_Quillmark.reg"));
    out.open(QIODevice::WriteOnly);
    out.write(file);
    return values;
}

void OpenLargeFile(benchmark::State& State)
{
    QTemporaryDir dir;
    const int values = WriteLargeFile(dir.path(), RegFileStore::MaxFileSize, State.range(0) != 0);
    RegFileStore store(dir.path());
    for (auto _ : State) {
        auto key = store.OpenKey(KeyPath, true);
        if (!key || key->ValueNames().size() != values)
            State.SkipWithError("the file was not read whole");
        benchmark::DoNotOptimize(key->ReadText(QStringLiteral("Значення 12345")));
    }
    State.counters["values"] = values;
    State.counters["MiB"] = static_cast<double>(RegFileStore::MaxFileSize) / (1024 * 1024);
}

void SaveLargeFile(benchmark::State& State)
{
    QTemporaryDir dir;
    const int values = WriteLargeFile(dir.path(), RegFileStore::MaxFileSize * 9 / 10, State.range(0) != 0);
    RegFileStore store(dir.path());
    auto key = store.OpenKey(KeyPath, true);
    int round = 0;
    for (auto _ : State) {
        // What a save does: the program's own values, users added and removed.
        key->WriteNumber(QStringLiteral("Check Interval"), ++round);
        for (int n = 1; n <= 51; ++n) {
            key->WriteText(QStringLiteral("User Name %1").arg(n), QStringLiteral("Користувач %1").arg(n));
            key->DeleteValue(QStringLiteral("User Name %1").arg(n + 100));
        }
        if (!key->Save())
            State.SkipWithError("the save failed");
    }
    State.counters["values"] = values;
}

} // namespace

// Argument 0: short text values only (the most values a file can hold); 1: values of every type.
BENCHMARK(OpenLargeFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(SaveLargeFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
