// Nuvari.Acquisition under Mono on private simulated units: the stream in
// order, every way out stopping what it started, and the failures it throws.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Nuvari;

static class SimUnits
{
    const string Lib = "nuvari_simulated";

    [StructLayout(LayoutKind.Sequential)]
    public struct ChannelState
    {
        public byte Mode;
        public uint Cycle;
        public int Running;
        public ushort First, Second;
        public uint FifoCount;
        public int FifoOverflow;
    }

    [DllImport(Lib)] static extern int Sim_Channel_Get(int unit, byte channel, out ChannelState state);
    [DllImport(Lib)] public static extern void Sim_Unit_Unplug(int unit);
    [DllImport(Lib)] public static extern void Sim_Unit_Silent_Set(int unit, int silent);

    public static bool Running(int unit, int channel)
    {
        ChannelState state;
        if (Sim_Channel_Get(unit, (byte)channel, out state) == 0) throw new ArgumentException("no such unit");
        return state.Running != 0;
    }
}

static class AcquireTest
{
    static int failures;

    static void Expect(bool ok, string what)
    {
        if (ok) return;
        ++failures;
        Console.Error.WriteLine("FAILED: " + what);
    }

    // Items read until `done` holds on them (or 10 s pass).
    static List<StreamItem> ReadUntil(Acquisition acq, Func<List<StreamItem>, bool> done)
    {
        var items = new List<StreamItem>();
        DateTime deadline = DateTime.UtcNow.AddSeconds(10);
        while (!done(items) && DateTime.UtcNow < deadline) items.AddRange(acq.Read(TimeSpan.FromMilliseconds(50)));
        Expect(done(items), "seen within 10 s");
        return items;
    }

    static IEnumerable<AcquisitionEvent> Events(IEnumerable<StreamItem> items, EventKind kind)
    {
        return items.OfType<AcquisitionEvent>().Where(e => e.Kind == kind);
    }

    static IEnumerable<Sample> Samples(IEnumerable<StreamItem> items)
    {
        return items.OfType<SampleBlock>().SelectMany(b => b.Samples);
    }

    static bool Started(List<StreamItem> items, int count)
    {
        return Events(items, EventKind.ChannelStarted).Count() >= count;
    }

    static void BlocksAndEventsComeInTheOrderTheUnitSentThem()
    {
        Sim.Sim_Reset();
        int sim = Sim.Add(0);
        List<StreamItem> items;
        using (var acq = new Acquisition(new[] { new ChannelSpec(0, 1, Mode.PeriodicSampling, 5) }))
        {
            foreach (ushort s in new ushort[] { 1, 2, 3, 6, 7 }) Sim.Sim_Fifo_Push(sim, 1, (ushort)(10 * s), s);
            items = ReadUntil(acq, i => Samples(i).Count() == 5);
            acq.Stop();
            items.AddRange(acq);
            ulong delivered, dropped;
            acq.Totals(out delivered, out dropped);
            Expect(delivered == 5 && dropped == 0, "totals 5 and 0");
        }
        var first = items[0] as AcquisitionEvent;
        Expect(first != null && first.Kind == EventKind.ChannelStarted && first.Count == 5, "started first, cycle 5");
        int missing = items.FindIndex(i => i is AcquisitionEvent && ((AcquisitionEvent)i).Kind == EventKind.SamplesMissing);
        Expect(missing > 0, "samples missing said");
        if (missing > 0)
        {
            var gap = (AcquisitionEvent)items[missing];
            Expect(gap.Count == 2 && gap.Index == 4, "2 missing from index 4, got " + gap);
            Expect(string.Join(",", Samples(items.Take(missing)).Select(s => s.SampleIndex + ":" + s.First)) == "1:10,2:20,3:30",
                   "entries before the gap");
            Expect(string.Join(",", Samples(items.Skip(missing)).Select(s => s.SampleIndex + ":" + s.First)) == "6:60,7:70",
                   "entries after the gap");
        }
        var last = items.Last() as AcquisitionEvent;
        Expect(last != null && last.Kind == EventKind.End && last.Status == (short)EndReason.Asked, "End last, asked");
        Expect(last != null && last.ToString() == "end: asked, 0 channels left running", "End's text: " + last);
    }

    // Each way out of an acquisition; the channels it started must be stopped after it.
    static void EveryWayOutStopsWhatItStarted()
    {
        var ways = new Dictionary<string, Action<Acquisition>> {
            { "Dispose", acq => acq.Dispose() },
            { "using block", acq => { using (acq) { } } },
            { "exception in the using block", acq => {
                try { using (acq) { throw new InvalidOperationException(); } }
                catch (InvalidOperationException) { } } },
        };
        foreach (var way in ways)
        {
            Sim.Sim_Reset();
            int[] sims = { Sim.Add(0), Sim.Add(1) };
            var acq = new Acquisition(new[] { new ChannelSpec(0, 0, Mode.PeriodicSampling, 10),
                                              new ChannelSpec(1, 2, Mode.FreeCounting) });
            ReadUntil(acq, i => Started(i, 2));
            Expect(SimUnits.Running(sims[0], 0) && SimUnits.Running(sims[1], 2), way.Key + ": running");
            way.Value(acq);
            Expect(!SimUnits.Running(sims[0], 0) && !SimUnits.Running(sims[1], 2), way.Key + ": stopped");
            Expect(Sim.Sim_Ledger_Live(3) == 0, way.Key + ": units closed");
            GC.KeepAlive(acq);
        }
        // Forgotten: the finalizer stops it.
        Sim.Sim_Reset();
        int unit = Sim.Add(0);
        Forget(unit);
        GC.Collect();
        GC.WaitForPendingFinalizers();
        Expect(!SimUnits.Running(unit, 0), "finalizer: stopped");
        Expect(Sim.Sim_Ledger_Live(3) == 0, "finalizer: unit closed");
    }

    [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
    static void Forget(int unit)
    {
        var acq = new Acquisition(new[] { new ChannelSpec(0, 0, Mode.PeriodicSampling, 10) });
        ReadUntil(acq, i => Started(i, 1));
        Expect(SimUnits.Running(unit, 0), "finalizer: running");
    }

    static void AUnitTheProgramHoldsIsLeftOpen()
    {
        Sim.Sim_Reset();
        int sim = Sim.Add(2);
        using (var unit = new Unit(2))
        {
            using (var acq = new Acquisition(new[] { new ChannelSpec(2, 0, Mode.PeriodicSampling, 1) }))
            {
                ReadUntil(acq, i => Started(i, 1));
            }
            Expect(!SimUnits.Running(sim, 0), "its channel stopped");
            Expect(unit.IsOpen, "the Unit still open");
            unit.Channels[0].Read(); // open in the library too
        }
    }

    static E Thrown<E>(Action action, string what) where E : Exception
    {
        try { action(); }
        catch (E e) { return e; }
        catch (Exception e) { Expect(false, what + ": threw " + e.GetType().Name + ": " + e.Message); return null; }
        Expect(false, what + ": nothing thrown");
        return null;
    }

    static void FailuresThrowTheirStatus()
    {
        Sim.Sim_Reset();
        Sim.Add(0);
        var e = Thrown<DeviceNotFoundException>(() => new Acquisition(new[] {
            new ChannelSpec(0, 0, Mode.PeriodicSampling, 1), new ChannelSpec(3, 0, Mode.PeriodicSampling, 1) }),
            "start with no unit 3");
        Expect(e != null && e.DeviceId == 3 && e.Call.StartsWith("Nuvari_Device_Open(unit 3"),
               "names unit 3's open: " + (e != null ? e.Message : ""));
        Thrown<ParamOutOfRangeException>(() => new Acquisition(new[] { new ChannelSpec(0, 3, Mode.FreeCounting) }), "channel 3");
        Thrown<IdOutOfRangeException>(() => new Acquisition(new[] { new ChannelSpec(65536, 0, Mode.FreeCounting) }), "ID 65536");
        var taken = Thrown<AcquireException>(() => new Acquisition(new[] {
            new ChannelSpec(0, 0, Mode.FreeCounting), new ChannelSpec(0, 0, Mode.PeriodicSampling, 2) }), "channel twice");
        Expect(taken != null && (int)taken.Code == 22 && taken.Message.Contains("AcquireChannelTaken (22)"),
               "AcquireChannelTaken: " + (taken != null ? taken.Message : ""));
        Expect(Sim.Sim_Ledger_Live(3) == 0, "nothing left open by refused settings");

        // Every unit given up: the stream ends with End, then throws the last failure's status.
        int sim = Sim.Add(1);
        var seen = new List<StreamItem>();
        using (var acq = new Acquisition(new[] { new ChannelSpec(1, 0, Mode.PeriodicSampling, 1) },
                   new AcquisitionOptions { RetryInterval = TimeSpan.FromMilliseconds(10),
                                            RetryLimit = TimeSpan.FromMilliseconds(50) }))
        {
            ReadUntil(acq, i => Started(i, 1));
            SimUnits.Sim_Unit_Unplug(sim);
            var lost = Thrown<NuvariException>(() => { foreach (StreamItem item in acq) seen.Add(item); }, "units lost");
            Expect(seen.Count > 0 && seen.Last() is AcquisitionEvent &&
                   ((AcquisitionEvent)seen.Last()).Kind == EventKind.End, "End handed over before the throw");
            Expect(Events(seen, EventKind.UnitLost).Any(), "unit lost said");
            AcquisitionEvent failed = Events(seen, EventKind.UnitFailed).LastOrDefault();
            Expect(lost != null && failed != null && (short)lost.Code == failed.Status && lost.DeviceId == 1,
                   "the last failure's status: " + (lost != null ? lost.Message : ""));
            Expect(acq.End != null && acq.End.Status == (short)EndReason.UnitsLost, "ended as units lost");
        }

        // A channel it could not stop.
        Sim.Sim_Reset();
        sim = Sim.Add(0);
        using (var acq = new Acquisition(new[] { new ChannelSpec(0, 1, Mode.PeriodicSampling, 1) },
                   new AcquisitionOptions { RetryInterval = TimeSpan.FromSeconds(60) }))
        {
            ReadUntil(acq, i => Started(i, 1));
            SimUnits.Sim_Unit_Silent_Set(sim, 1);
            Expect(acq.Stop() == 1, "one channel left running");
            Thrown<TransferFailedException>(() => { foreach (StreamItem item in acq) { } }, "left running");
        }
    }

    // Closing a Unit stops what it started and nothing else, whichever way it is closed.
    static void ClosingAUnitStopsWhatItStarted()
    {
        var ways = new Dictionary<string, Action<Unit>> {
            { "Dispose", unit => unit.Dispose() },
            { "exception in the using block", unit => {
                try { using (unit) { throw new InvalidOperationException(); } }
                catch (InvalidOperationException) { } } },
        };
        foreach (var way in ways)
        {
            Sim.Sim_Reset();
            int sim = Sim.Add(0);
            var unit = new Unit(0);
            unit.Channels[0].Start(Mode.PeriodicSampling);
            unit.Channels[1].Start(Mode.FreeCounting);
            unit.Channels[1].Stop();
            Expect(NativeMethods.Nuvari_Counter_Start(0, 2, 0) == 0, "started by another party");
            way.Value(unit);
            Expect(!SimUnits.Running(sim, 0) && SimUnits.Running(sim, 2), way.Key + ": only its own stopped");
            Expect(Sim.Sim_Ledger_Live(3) == 0, way.Key + ": closed");
            GC.KeepAlive(unit);
        }
        Sim.Sim_Reset();
        int silent = Sim.Add(0);
        var held = new Unit(0);
        held.Channels[1].Start(Mode.FreeCounting);
        SimUnits.Sim_Unit_Silent_Set(silent, 1);
        var e = Thrown<TransferFailedException>(() => held.Close(), "a stop that fails at close");
        Expect(e != null && e.Message.EndsWith("channel(s) 1 perhaps still running"), "says so: " +
               (e != null ? e.Message : ""));
        Expect(!held.IsOpen && Sim.Sim_Ledger_Live(3) == 0, "closed all the same");
    }

    public static int Run()
    {
        ClosingAUnitStopsWhatItStarted();
        BlocksAndEventsComeInTheOrderTheUnitSentThem();
        EveryWayOutStopsWhatItStarted();
        AUnitTheProgramHoldsIsLeftOpen();
        FailuresThrowTheirStatus();
        return failures;
    }
}
