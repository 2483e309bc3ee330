// The C# binding under Mono against libnuvari.so and the simulated
// units. Arguments: the status table dump program. Exits 1 on any failure.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Runtime.InteropServices;
using Nuvari;

static class Sim
{
    const string Lib = "nuvari_simulated";
    [DllImport(Lib)] public static extern void Sim_Reset();
    [DllImport(Lib)] public static extern int Sim_Unit_Add(string path, byte idReply);
    [DllImport(Lib)] public static extern int Sim_Fifo_Push(int unit, byte channel, ushort first,
                                                             ushort second);
    [DllImport(Lib)] public static extern void Sim_Fault_Fail(int call, uint nth, uint lastError);
    [DllImport(Lib)] public static extern IntPtr Sim_Call_Name(int call);
    [DllImport(Lib)] public static extern uint Sim_Log_Count();
    [DllImport(Lib)] public static extern void Sim_Log_Clear();
    [DllImport(Lib)] public static extern uint Sim_Ledger_Live(int kind);

    public static int Call(string name)
    {
        for (int value = 0; value < 64; ++value)
        {
            IntPtr text = Sim_Call_Name(value);
            if (text != IntPtr.Zero && Marshal.PtrToStringAnsi(text) == name) return value;
        }
        throw new ArgumentException(name);
    }

    public static int Add(byte id) { return Sim_Unit_Add("\\\\?\\usb#sim#cs" + id + "-" + Guid.NewGuid(), id); }
}

static class Program
{
    static int failures;

    static void Expect(bool ok, string what)
    {
        if (!ok)
        {
            ++failures;
            Console.Error.WriteLine("FAILED: " + what);
        }
    }

    static void Equal<T>(T expected, T actual, string what)
    {
        Expect(EqualityComparer<T>.Default.Equals(expected, actual),
               what + ": expected <" + expected + ">, got <" + actual + ">");
    }

    // The exception `action` throws, checked to be of class E.
    static E Thrown<E>(Action action, string what) where E : NuvariException
    {
        try
        {
            action();
        }
        catch (E e)
        {
            return e;
        }
        catch (Exception e)
        {
            Expect(false, what + ": threw " + e.GetType().Name + ": " + e.Message);
            return null;
        }
        Expect(false, what + ": nothing thrown");
        return null;
    }

    static void TextsAndLimitsAreTheLibrarys(string dump)
    {
        var start = new ProcessStartInfo(dump) { RedirectStandardOutput = true, UseShellExecute = false };
        var texts = new Dictionary<int, string[]>();
        var limits = new Dictionary<string, int>();
        using (Process process = Process.Start(start))
        {
            string line;
            while ((line = process.StandardOutput.ReadLine()) != null)
            {
                string[] fields = line.Split('\t');
                if (fields[0] == "status") texts[int.Parse(fields[1])] = fields.Skip(2).ToArray();
                else if (fields[0] == "limit") limits[fields[1]] = int.Parse(fields[2]);
            }
            process.WaitForExit();
        }
        Equal(texts.Count, StatusText.Table.Count, "number of status texts");
        foreach (var pair in texts)
        {
            string[] ours;
            Expect(StatusText.Table.TryGetValue(pair.Key, out ours) &&
                   ours.SequenceEqual(pair.Value), "status text of " + pair.Key);
            Expect(Enum.IsDefined(typeof(Status), (short)pair.Key), "Status has " + pair.Key);
        }
        var mine = new Dictionary<string, int> {
            { "DEVICE_ID_MAX", Limits.DeviceIdMax }, { "CHANNEL_MAX", Limits.ChannelMax },
            { "MODE_MAX", Limits.ModeMax }, { "CYCLE_MIN", Limits.CycleMin },
            { "CYCLE_MAX", Limits.CycleMax }, { "FIFO_READ_MAX", Limits.FifoReadMax },
            { "TRANSFER_TIMEOUT_MS", Limits.TransferTimeoutMs } };
        Equal(limits.Count, mine.Count, "number of limits");
        foreach (var pair in limits)
        {
            int value;
            Expect(mine.TryGetValue(pair.Key, out value) && value == pair.Value, "limit " + pair.Key);
        }
    }

    static void OperationsReachTheirChannel()
    {
        Sim_Fresh();
        Sim.Add(2);
        Sim.Add(0);
        Equal("0,2", string.Join(",", Unit.List()), "the IDs that answer");
        using (var unit = new Unit(2))
        {
            Channel channel = unit.Channels[1];
            channel.SetCycle(10);
            channel.Start(Mode.PeriodicSampling);
            Equal(true, channel.Status(), "running");
            Equal(0, channel.FifoCount(), "empty FIFO");
            channel.Stop();
            Equal(false, channel.Status(), "stopped");
            Equal(0, channel.Read().Second, "no sample yet");
            Equal("0,2", string.Join(",", Unit.List()), "a unit held here answers too");
        }
        Equal(0u, Sim.Sim_Ledger_Live(3), "no WinUSB handle left open");
    }

    static void ErrorsNameTheCallTheUnitAndTheArgument()
    {
        Sim_Fresh();
        Sim.Add(0);
        var unit = new Unit(0);
        Sim.Sim_Log_Clear();
        var e = Thrown<ParamOutOfRangeException>(() => unit.Channels[0].Start(3), "mode 3");
        if (e != null)
            Equal("Nuvari_Counter_Start(unit 0, channel 0, mode 3): ParamOutOfRange (8): mode 3 " +
                  "is out of range 0 to 2", e.Message, "message of mode 3");
        Thrown<ParamOutOfRangeException>(() => unit.ChannelAt(256).Stop(), "channel 256");
        Thrown<ParamOutOfRangeException>(() => unit.Channels[2].SetCycle(65537), "cycle 65537");
        Thrown<ParamOutOfRangeException>(() => unit.Channels[2].FifoRead(513), "count 513");
        Equal(0u, Sim.Sim_Log_Count(), "nothing sent for a refused argument");
        var again = Thrown<AlreadyOpenException>(() => new Unit(0), "opened twice");
        if (again != null)
            Equal("Nuvari_Device_Open(unit 0): AlreadyOpen (3): unit 0 is already open in this " +
                  "process; close it before opening it again", again.Message, "message of AlreadyOpen");
        Thrown<IdOutOfRangeException>(() => new Unit(65536), "ID 65536");
        Thrown<DeviceNotFoundException>(() => new Unit(1), "no unit 1");
        unit.Dispose();
        unit.Dispose();
        Thrown<NotOpenException>(() => unit.Channels[0].Read(), "closed unit");
    }

    static void AFailedReadHandsOverTheEntriesThatArrived()
    {
        Sim_Fresh();
        int sim = Sim.Add(3);
        for (int i = 0; i < 600; ++i) Sim.Sim_Fifo_Push(sim, 0, (ushort)i, (ushort)(65535 - i));
        using (var unit = new Unit(3))
        {
            Sim.Sim_Fault_Fail(Sim.Call("WinUsb_ReadPipe"), 3, 31); // the second chunk's reply
            var e = Thrown<TransferFailedException>(() => unit.Channels[0].FifoRead(), "second chunk fails");
            if (e != null)
            {
                Equal(250, e.Entries.Length, "entries that arrived");
                Equal(249, e.Entries[249].First, "last entry that arrived");
                Equal(65535, e.Entries[0].Second, "first entry's second value");
            }
            Sim.Sim_Fault_Fail(Sim.Call("WinUsb_ReadPipe"), 2, 31); // the count query's reply, after the read that drains the pipe
            e = Thrown<TransferFailedException>(() => unit.Channels[0].FifoRead(5), "count query fails");
            if (e != null) Equal(0, e.Entries.Length, "nothing arrived");
            Expect(unit.IsOpen, "the unit stays open");
        }
    }

    // The DLL a process loads is the one of its own bitness, from the install's folders.
    static void TheDllOfTheProcesssBitnessIsChosen()
    {
        string base_ = System.IO.Path.Combine("C:", "app");
        Equal(System.IO.Path.Combine(base_, "x64", "NUVARI.dll"), NativeLibraryFace.DllPath(base_, true),
              "64-bit process");
        Equal(System.IO.Path.Combine(base_, "x86", "NUVARI.dll"), NativeLibraryFace.DllPath(base_, false),
              "32-bit process");
        Equal(System.IO.Path.Combine(base_, "x86", "nuvari_acquire.dll"),
              NativeLibraryFace.DllPath(base_, false, "nuvari_acquire.dll"), "the acquisition DLL beside it");
    }

    static void Sim_Fresh() { Sim.Sim_Reset(); }

    static int Main(string[] args)
    {
        TextsAndLimitsAreTheLibrarys(args[0]);
        OperationsReachTheirChannel();
        ErrorsNameTheCallTheUnitAndTheArgument();
        AFailedReadHandsOverTheEntriesThatArrived();
        TheDllOfTheProcesssBitnessIsChosen();
        failures += AcquireTest.Run();
        Console.WriteLine(failures == 0 ? "C# binding: all checks passed" : failures + " checks failed");
        return failures == 0 ? 0 : 1;
    }
}
