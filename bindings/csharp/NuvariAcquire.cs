// NUVARI acquisition for .NET: channels of up to four units recorded by the
// acquisition library (nuvari_acquire.dll beside NUVARI.dll on Windows,
// libnuvari_acquire.so on Linux) on threads of its own. Add this file beside
// Nuvari.cs.
//
//     var channels = new[] { new Nuvari.ChannelSpec(0, 0, Nuvari.Mode.PeriodicSampling, 10),
//                            new Nuvari.ChannelSpec(1, 1, Nuvari.Mode.FreeCounting) };
//     using (var acq = new Nuvari.Acquisition(channels,
//                new Nuvari.AcquisitionOptions { Duration = TimeSpan.FromSeconds(3) }))
//     {
//         foreach (Nuvari.StreamItem item in acq)      // blocks and events, in order
//         {
//             var block = item as Nuvari.SampleBlock;
//             if (block != null) { foreach (Nuvari.Sample s in block.Samples) { ... } }
//             else Console.WriteLine(item);              // a Nuvari.AcquisitionEvent
//         }
//     }
//
// Dispose, the finalizer or an exception out of the using block stops every
// channel the acquisition started and closes the units it opened; a unit the
// program holds open (a Nuvari.Unit) is used and left open. The enumeration
// ends after the End event, throwing the failure that ended the acquisition
// if one did: every unit given up (the status of the unit's last failed
// call) or a channel it could not stop (the stop's status).
using System;
using System.Collections;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Nuvari
{
    /// <summary>The acquisition library's functions, with the exact C types.</summary>
    public static class AcquireNativeMethods
    {
        public const string Library = "nuvari_acquire";
        const CallingConvention Convention = CallingConvention.Winapi; // as NUVARI.dll's

        // On Windows, the DLL of the process's bitness from beside the program, as
        // NUVARI.dll is found: that first, so that the import of it finds it loaded.
        static AcquireNativeMethods()
        {
            NativeLibraryFace.Load();
            NativeLibraryFace.Load("nuvari_acquire.dll");
        }

        [DllImport(Library, CallingConvention = Convention)]
        public static extern short Nuvari_Acquisition_Create(out IntPtr acquisition);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern int Nuvari_Acquisition_Destroy(IntPtr acquisition);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern short Nuvari_Acquisition_TimeBase_Set(IntPtr acquisition, double secondsPerCycle);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern short Nuvari_Acquisition_Poll_Set(IntPtr acquisition, uint intervalMs);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern short Nuvari_Acquisition_Retry_Set(IntPtr acquisition, uint intervalMs,
                                                                uint limitMs);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern short Nuvari_Acquisition_Duration_Set(IntPtr acquisition, uint durationMs);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern short Nuvari_Acquisition_Channel_Add(IntPtr acquisition, short deviceId,
                                                                  byte channel, byte mode, int cycle);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern short Nuvari_Acquisition_Channel_Remove(IntPtr acquisition, short deviceId,
                                                                     byte channel);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern short Nuvari_Acquisition_Start(IntPtr acquisition);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern short Nuvari_Acquisition_Stop(IntPtr acquisition, out int leftRunning);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern short Nuvari_Consumer_Create(IntPtr acquisition, uint capacity,
                                                          out IntPtr consumer);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern short Nuvari_Consumer_Pull(IntPtr consumer, [Out] NativeRecord[] records,
                                                        uint capacity, out uint count, uint timeoutMs);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern short Nuvari_Consumer_Totals_Get(IntPtr consumer, out ulong delivered,
                                                              out ulong dropped);
        [DllImport(Library, CallingConvention = Convention)]
        public static extern IntPtr Nuvari_Status_Name(short status);
    }

    /// <summary>NuvariRecord of nuvari_acquire.h, field for field.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct NativeRecord
    {
        public long Index;
        public long Count;
        public long MonoNs;
        public long UtcNs;
        public long SampleNs;
        public int First;
        public int Second;
        public short Unit;
        public short Status;
        public byte Channel;
        public byte Kind;
        public byte Mode;
        public byte Call;
    }

    /// <summary>What an event says (the record kinds other than entries).</summary>
    public enum EventKind : byte
    {
        FifoFull = 1, SamplesMissing = 2, UnitFailed = 3, UnitUnplugged = 4, UnitBack = 5,
        UnitLost = 6, ChannelStarted = 7, ChannelEnded = 8, ChannelStopped = 9,
        ChannelLeftRunning = 10, Dropped = 11, End = 12,
    }

    /// <summary>Why an acquisition ended (the Status of its End event).</summary>
    public enum EndReason : short
    {
        Asked = 0, Duration = 1, ChannelsEnded = 2, UnitsLost = 3, StartFailed = 4, Destroyed = 5,
    }

    /// <summary>The call a UnitFailed event names.</summary>
    public enum FailedCall : byte
    {
        DeviceOpen = 0, CycleSet = 1, CounterStart = 2, CounterStop = 3, StatusRead = 4,
        CounterRead = 5, FifoRead = 6,
    }

    /// <summary>A channel to record: unit (device ID 0 to 3), channel (0 to 2), mode and
    /// cycle (1 to 65536; mode 0 sets none).</summary>
    public struct ChannelSpec
    {
        public readonly int Unit;
        public readonly int Channel;
        public readonly Mode Mode;
        public readonly int Cycle;
        public ChannelSpec(int unit, int channel, Mode mode, int cycle = 1)
        {
            Unit = unit; Channel = channel; Mode = mode; Cycle = cycle;
        }
    }

    /// <summary>The settings of an acquisition; null leaves the library's default.</summary>
    public sealed class AcquisitionOptions
    {
        /// <summary>Seconds of one cycle step of the units (the simulated units': 0.001);
        /// without it samples carry no sample time.</summary>
        public double? TimeBase { get; set; }
        /// <summary>How long it runs; null: until stopped.</summary>
        public TimeSpan? Duration { get; set; }
        /// <summary>How often mode 0 channels are read (default 10 ms).</summary>
        public TimeSpan? PollInterval { get; set; }
        /// <summary>How often an unplugged unit is looked for (default 500 ms).</summary>
        public TimeSpan? RetryInterval { get; set; }
        /// <summary>For how long in all; null: as long as the acquisition runs.</summary>
        public TimeSpan? RetryLimit { get; set; }
        /// <summary>Records held for this reader; what does not fit is a Dropped event.</summary>
        public int BufferRecords { get; set; } = 1 << 16;
        /// <summary>Records one pull takes at most.</summary>
        public int BlockMax { get; set; } = 4096;
    }

    /// <summary>One entry.</summary>
    public struct Sample
    {
        public int Unit;
        public int Channel;
        public Mode Mode;
        /// <summary>The two values, each 0 to 65535.</summary>
        public int First, Second;
        /// <summary>The unit's sample number unwrapped into 64 bits across wraps and
        /// restarts; -1 in mode 0.</summary>
        public long SampleIndex;
        /// <summary>Host time on the acquisition's monotonic clock, ns.</summary>
        public long MonoNs;
        /// <summary>Host time, ns since 1970-01-01 UTC.</summary>
        public long UtcNs;
        /// <summary>Sample time on the monotonic clock, ns; long.MinValue when unknown.</summary>
        public long SampleNs;
        public bool HasSampleTime { get { return SampleNs != long.MinValue; } }
        public DateTime Utc { get { return new DateTime(1970, 1, 1, 0, 0, 0, DateTimeKind.Utc).AddTicks(UtcNs / 100); } }
    }

    /// <summary>What an acquisition's stream holds: a SampleBlock or an AcquisitionEvent.</summary>
    public abstract class StreamItem { }

    /// <summary>The entries between two events.</summary>
    public sealed class SampleBlock : StreamItem
    {
        public readonly Sample[] Samples;
        internal SampleBlock(Sample[] samples) { Samples = samples; }
        public override string ToString() { return Samples.Length + " entries"; }
    }

    /// <summary>One event; Unit and Channel are null where none is meant.</summary>
    public sealed class AcquisitionEvent : StreamItem
    {
        public readonly EventKind Kind;
        public readonly int? Unit;
        public readonly int? Channel;
        public readonly Mode Mode;
        public readonly long Count;
        public readonly long Index;
        /// <summary>UnitFailed, ChannelLeftRunning: the status code; End: the EndReason.</summary>
        public readonly short Status;
        /// <summary>UnitFailed: the call that failed.</summary>
        public readonly FailedCall? Call;
        public readonly long MonoNs;
        public readonly long UtcNs;

        internal AcquisitionEvent(NativeRecord r)
        {
            Kind = (EventKind)r.Kind;
            Unit = r.Unit < 0 ? (int?)null : r.Unit;
            Channel = r.Channel == 255 ? (int?)null : r.Channel;
            Mode = (Mode)r.Mode;
            Count = r.Count;
            Index = r.Index;
            Status = r.Status;
            Call = Kind == EventKind.UnitFailed ? (FailedCall?)r.Call : null;
            MonoNs = r.MonoNs;
            UtcNs = r.UtcNs;
        }

        static readonly string[] Functions = { "Nuvari_Device_Open", "Nuvari_Cycle_Set",
            "Nuvari_Counter_Start", "Nuvari_Counter_Stop", "Nuvari_Status_Read",
            "Nuvari_Counter_Read", "Nuvari_Fifo_Read" };

        /// <summary>The failed call as an exception names it.</summary>
        public string CallText
        {
            get
            {
                string function = Call.HasValue && (int)Call.Value < Functions.Length
                    ? Functions[(int)Call.Value] : Kind == EventKind.ChannelLeftRunning
                    ? "Nuvari_Counter_Stop" : "acquisition";
                return function + "(unit " + Unit + (Channel.HasValue ? ", channel " + Channel : "") + ")";
            }
        }

        public override string ToString()
        {
            string text = Acquisition.Words(Kind.ToString()) + (Unit.HasValue ? " unit " + Unit : "") +
                          (Channel.HasValue ? " channel " + Channel : "");
            switch (Kind)
            {
                case EventKind.UnitFailed:
                    return text + ": " + CallText + " failed, " + Acquisition.StatusName(Status);
                case EventKind.ChannelLeftRunning:
                    return text + ": stop failed, " + Acquisition.StatusName(Status);
                case EventKind.SamplesMissing:
                case EventKind.Dropped:
                case EventKind.FifoFull:
                    return text + ": " + Count;
                case EventKind.End:
                    return text + ": " + Acquisition.Words(((EndReason)Status).ToString()) + ", " +
                           Count + " channels left running";
                default:
                    return text;
            }
        }
    }

    /// <summary>A status of the acquisition library's own (20 and up).</summary>
    public class AcquireException : NuvariException
    {
        public AcquireException(Status code, string call)
            : base(code, call, -1, Acquisition.StatusName((short)code), Meaning(code)) { }

        static string Meaning(Status code)
        {
            switch ((int)code)
            {
                case 20: return "the acquisition has started: its settings can no longer change";
                case 21: return "the acquisition has ended";
                case 22: return "this unit's channel is in the acquisition already";
                case 23: return "this unit's channel is not in the acquisition";
                case 24: return "a buffer of the acquisition could not be made";
                default: return "an acquisition status this binding does not know";
            }
        }
    }

    /// <summary>A running acquisition and this program's reader of it, started by the
    /// constructor. Enumerate it (one thread at a time) for its blocks and events.</summary>
    public sealed class Acquisition : IDisposable, IEnumerable<StreamItem>
    {
        IntPtr handle;
        IntPtr consumer;
        readonly NativeRecord[] records;
        readonly Dictionary<int, AcquisitionEvent> lastFailure = new Dictionary<int, AcquisitionEvent>();
        AcquisitionEvent leftRunning;
        Exception failure; // thrown once the End event was handed over
        bool ended;

        /// <summary>The End event once it was read.</summary>
        public AcquisitionEvent End { get; private set; }
        /// <summary>Channels it could not stop (known once it ended).</summary>
        public int LeftRunning { get; private set; }

        /// <summary>Adds the channels, applies the options and starts. A bad setting throws
        /// its status's exception and starts nothing; a failed start throws the failed
        /// call's.</summary>
        public Acquisition(IEnumerable<ChannelSpec> channels, AcquisitionOptions options = null)
        {
            options = options ?? new AcquisitionOptions();
            if (options.BlockMax < 1) throw new ArgumentOutOfRangeException("options", "BlockMax must be at least 1");
            records = new NativeRecord[options.BlockMax];
            Check(AcquireNativeMethods.Nuvari_Acquisition_Create(out handle), "Nuvari_Acquisition_Create", -1);
            try
            {
                if (options.TimeBase.HasValue)
                    Check(AcquireNativeMethods.Nuvari_Acquisition_TimeBase_Set(handle, options.TimeBase.Value),
                          "Nuvari_Acquisition_TimeBase_Set(" + options.TimeBase + " s)", -1);
                if (options.Duration.HasValue)
                    Check(AcquireNativeMethods.Nuvari_Acquisition_Duration_Set(handle, Ms(options.Duration.Value)),
                          "Nuvari_Acquisition_Duration_Set", -1);
                if (options.PollInterval.HasValue)
                    Check(AcquireNativeMethods.Nuvari_Acquisition_Poll_Set(handle, Ms(options.PollInterval.Value)),
                          "Nuvari_Acquisition_Poll_Set", -1);
                if (options.RetryInterval.HasValue || options.RetryLimit.HasValue)
                    Check(AcquireNativeMethods.Nuvari_Acquisition_Retry_Set(handle,
                              Ms(options.RetryInterval ?? TimeSpan.FromMilliseconds(500)),
                              Ms(options.RetryLimit ?? TimeSpan.Zero)), "Nuvari_Acquisition_Retry_Set", -1);
                foreach (ChannelSpec spec in channels)
                {
                    Add(spec);
                }
                Check(AcquireNativeMethods.Nuvari_Consumer_Create(handle, (uint)Math.Max(0, options.BufferRecords),
                                                                   out consumer),
                      "Nuvari_Consumer_Create(capacity " + options.BufferRecords + ")", -1);
                short code = AcquireNativeMethods.Nuvari_Acquisition_Start(handle);
                if (code != 0)
                {
                    AcquisitionEvent failed = null;
                    foreach (StreamItem item in Read(TimeSpan.Zero))
                    {
                        var e = item as AcquisitionEvent;
                        if (e != null && e.Kind == EventKind.UnitFailed) failed = e;
                    }
                    throw Error(code, failed != null ? failed.CallText : "Nuvari_Acquisition_Start",
                                failed != null && failed.Unit.HasValue ? failed.Unit.Value : -1);
                }
            }
            catch
            {
                Dispose();
                throw;
            }
        }

        ~Acquisition() { Destroy(); }

        /// <summary>Adds a channel; while running it is started before this returns.</summary>
        public void Add(ChannelSpec spec)
        {
            string call = "Nuvari_Acquisition_Channel_Add(unit " + spec.Unit + ", channel " + spec.Channel +
                          ", mode " + (int)spec.Mode + ", cycle " + spec.Cycle + ")";
            if (spec.Unit < short.MinValue || spec.Unit > short.MaxValue)
                throw new IdOutOfRangeException(call, spec.Unit, "device ID " + spec.Unit + " is out of range");
            if (spec.Channel < 0 || spec.Channel > 255 || (int)spec.Mode < 0 || (int)spec.Mode > 255)
                throw new ParamOutOfRangeException(call, spec.Unit, null);
            Check(AcquireNativeMethods.Nuvari_Acquisition_Channel_Add(Live(), (short)spec.Unit, (byte)spec.Channel,
                                                                      (byte)spec.Mode, spec.Cycle), call, spec.Unit);
        }

        /// <summary>Takes a channel out; while running it is stopped and drained first.</summary>
        public void Remove(int unit, int channel)
        {
            string call = "Nuvari_Acquisition_Channel_Remove(unit " + unit + ", channel " + channel + ")";
            if (unit < short.MinValue || unit > short.MaxValue)
                throw new IdOutOfRangeException(call, unit, "device ID " + unit + " is out of range");
            if (channel < 0 || channel > 255) throw new ParamOutOfRangeException(call, unit, null);
            Check(AcquireNativeMethods.Nuvari_Acquisition_Channel_Remove(Live(), (short)unit, (byte)channel),
                  call, unit);
        }

        /// <summary>Ends the acquisition once every channel it started is stopped and drained;
        /// what is left to read ends with End. Returns the channels it could not stop.</summary>
        public int Stop()
        {
            int left;
            AcquireNativeMethods.Nuvari_Acquisition_Stop(Live(), out left);
            LeftRunning = left;
            return left;
        }

        /// <summary>Entries delivered to this reader so far, and entries dropped for it.</summary>
        public void Totals(out ulong delivered, out ulong dropped)
        {
            Live();
            AcquireNativeMethods.Nuvari_Consumer_Totals_Get(consumer, out delivered, out dropped);
        }

        /// <summary>Stops what the acquisition started (if it still runs) and frees it.</summary>
        public void Dispose()
        {
            Destroy();
            GC.SuppressFinalize(this);
        }

        void Destroy()
        {
            IntPtr h = handle;
            handle = IntPtr.Zero;
            if (h != IntPtr.Zero)
            {
                LeftRunning = AcquireNativeMethods.Nuvari_Acquisition_Destroy(h);
            }
        }

        /// <summary>What there is now, waiting up to `timeout` for the first record; empty
        /// once the acquisition ended and all was read. Throws the failure that ended it,
        /// after its End event.</summary>
        public List<StreamItem> Read(TimeSpan timeout)
        {
            var items = new List<StreamItem>();
            if (failure != null)
            {
                Exception e = failure;
                failure = null;
                throw e;
            }
            if (ended) return items;
            uint n;
            short code = AcquireNativeMethods.Nuvari_Consumer_Pull(consumer == IntPtr.Zero ? IntPtr.Zero : consumer,
                                                                   records, (uint)records.Length, out n, Ms(timeout));
            if (code == 21)
            {
                ended = true;
                return items;
            }
            Check(code, "Nuvari_Consumer_Pull", -1);
            int begin = 0;
            for (int i = 0; i <= (int)n; ++i)
            {
                if (i < (int)n && records[i].Kind == 0) continue;
                if (i > begin) items.Add(Block(begin, i));
                if (i < (int)n) items.Add(Note(new AcquisitionEvent(records[i])));
                begin = i + 1;
            }
            return items;
        }

        public IEnumerator<StreamItem> GetEnumerator()
        {
            while (true)
            {
                List<StreamItem> items = Read(TimeSpan.FromMilliseconds(100));
                if (items.Count == 0 && ended && failure == null) yield break;
                foreach (StreamItem item in items) yield return item;
            }
        }

        IEnumerator IEnumerable.GetEnumerator() { return GetEnumerator(); }

        SampleBlock Block(int begin, int end)
        {
            var samples = new Sample[end - begin];
            for (int i = begin; i < end; ++i)
            {
                NativeRecord r = records[i];
                samples[i - begin] = new Sample {
                    Unit = r.Unit, Channel = r.Channel, Mode = (Mode)r.Mode, First = r.First, Second = r.Second,
                    SampleIndex = r.Index, MonoNs = r.MonoNs, UtcNs = r.UtcNs, SampleNs = r.SampleNs };
            }
            return new SampleBlock(samples);
        }

        // Keeps what a failure needs: each unit's last failed call, the first channel left
        // running, and at the End the exception to throw after it.
        AcquisitionEvent Note(AcquisitionEvent e)
        {
            if (e.Kind == EventKind.UnitFailed && e.Unit.HasValue) lastFailure[e.Unit.Value] = e;
            else if (e.Kind == EventKind.ChannelLeftRunning && leftRunning == null) leftRunning = e;
            else if (e.Kind == EventKind.End)
            {
                End = e;
                LeftRunning = (int)e.Count;
                if (e.Status == (short)EndReason.UnitsLost)
                {
                    AcquisitionEvent last = null;
                    foreach (AcquisitionEvent f in lastFailure.Values) last = f;
                    failure = last != null ? Error(last.Status, last.CallText, last.Unit.Value)
                                           : Error(6, "acquisition", -1);
                }
                else if (e.Count > 0 && leftRunning != null)
                {
                    failure = Error(leftRunning.Status, leftRunning.CallText,
                                    leftRunning.Unit.HasValue ? leftRunning.Unit.Value : -1);
                }
            }
            return e;
        }

        IntPtr Live()
        {
            if (handle == IntPtr.Zero) throw new ObjectDisposedException("Nuvari.Acquisition");
            return handle;
        }

        static uint Ms(TimeSpan span)
        {
            double ms = Math.Round(span.TotalMilliseconds);
            if (ms < 0 || ms > uint.MaxValue) throw new ArgumentOutOfRangeException("span", span, "out of range");
            return (uint)ms;
        }

        static NuvariException Error(short code, string call, int deviceId)
        {
            return code >= 20 ? new AcquireException((Status)code, call)
                              : NuvariException.For((Status)code, call, deviceId);
        }

        static void Check(short code, string call, int deviceId)
        {
            if (code != 0) throw Error(code, call, deviceId);
        }

        /// <summary>The library's name of a status, with its code: "NotOpen (7)".</summary>
        public static string StatusName(short status)
        {
            return Marshal.PtrToStringAnsi(AcquireNativeMethods.Nuvari_Status_Name(status)) + " (" + status + ")";
        }

        // "ChannelLeftRunning" as "channel left running".
        internal static string Words(string name)
        {
            var text = new System.Text.StringBuilder();
            foreach (char c in name)
            {
                if (char.IsUpper(c) && text.Length > 0) text.Append(' ');
                text.Append(char.ToLowerInvariant(c));
            }
            return text.ToString();
        }
    }
}
