// NUVARI for .NET: one source file to add to a project (C# 7.3 or later,
// .NET Framework 4.x, .NET 6 and later, or Mono).
//
//     using (var unit = new Nuvari.Unit(0))       // the unit reporting device ID 0
//     {
//         Nuvari.Channel channel = unit.Channels[0];
//         channel.SetCycle(100);
//         channel.Start(Nuvari.Mode.PeriodicSampling);
//         Nuvari.Reading reading = channel.Read();
//         foreach (Nuvari.FifoEntry entry in channel.FifoRead()) { ... }
//         channel.Stop();
//     }
//
// The native library is NUVARI.dll of the process's own bitness on Windows (an
// x64 process loads x64\NUVARI.dll, an x86 one x86\NUVARI.dll, from the folders
// beside the program, so one build for AnyCPU runs as either), libnuvari.so.1
// on Linux; Library says where it is looked for. Every
// status other than Ok is thrown as its own subclass of NuvariException; an
// argument out of range is refused before anything is sent, and the message
// names the call, the unit and the argument. The texts are those of the
// library's nuvari_status.h (the suite checks that they say the same).
// Threading is the library's: calls on different units may run at the same
// time, calls on one unit are serialised.
using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Nuvari
{
    /// <summary>The status codes of the library (there is no 2).</summary>
    public enum Status : short
    {
        Ok = 0,
        IdOutOfRange = 1,
        AlreadyOpen = 3,
        TooManyDevices = 4,
        OpenFailed = 5,
        DeviceNotFound = 6,
        NotOpen = 7,
        ParamOutOfRange = 8,
        TransferFailed = 9,
    }

    /// <summary>The three modes a channel starts in. The unit gives them their meaning;
    /// the names say what the simulated units do in each.</summary>
    public enum Mode : byte
    {
        FreeCounting = 0,
        PeriodicSampling = 1,
        SingleCycle = 2,
    }

    /// <summary>The ranges the library accepts and the bound of a transfer (nuvari.h).</summary>
    public static class Limits
    {
        public const int DeviceIdMax = 3;
        public const int ChannelMax = 2;
        public const int ModeMax = 2;
        public const int CycleMin = 1;
        public const int CycleMax = 65536;
        public const int FifoReadMax = 512;
        public const int TransferTimeoutMs = 1000;
    }

    /// <summary>The NUVARI.dll of this process's bitness: x64\NUVARI.dll or x86\NUVARI.dll
    /// under the program's folder, which <see cref="Library"/> looks at first.</summary>
    public static class NativeLibraryFace
    {
        /// <summary>The folder of an install that holds the DLL a process can load.</summary>
        public static string Folder(bool is64BitProcess) { return is64BitProcess ? "x64" : "x86"; }

        /// <summary>Where the DLL for such a process lies under baseDirectory.</summary>
        public static string DllPath(string baseDirectory, bool is64BitProcess)
        {
            return DllPath(baseDirectory, is64BitProcess, "NUVARI.dll");
        }

        /// <summary>Where the DLL `name` of an install (NUVARI.dll, or nuvari_acquire.dll
        /// beside it) lies under baseDirectory for such a process.</summary>
        public static string DllPath(string baseDirectory, bool is64BitProcess, string name)
        {
            return Path.Combine(baseDirectory, Folder(is64BitProcess), name);
        }

        internal static void Load() { Load("NUVARI.dll"); }

        internal static void Load(string name)
        {
            if (Environment.OSVersion.Platform != PlatformID.Win32NT) return;
            string path = DllPath(AppDomain.CurrentDomain.BaseDirectory, Environment.Is64BitProcess, name);
            if (File.Exists(path)) LoadLibraryW(path);
        }

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibraryW(string path);
    }

    /// <summary>The nine functions of NUVARI.dll, with the exact C types, loaded on the first
    /// call (<see cref="Library"/>). Winapi is the DLL's convention on each face: __stdcall
    /// on x86, the one convention on x64 and on Linux.</summary>
    public static class NativeMethods
    {
        public static short Nuvari_Device_Open(short deviceId)
        {
            return Table.Value.DeviceOpen(deviceId);
        }
        public static void Nuvari_Device_Close(short deviceId)
        {
            Table.Value.DeviceClose(deviceId);
        }
        public static short Nuvari_Cycle_Set(short deviceId, byte channel, int cycle)
        {
            return Table.Value.CycleSet(deviceId, channel, cycle);
        }
        public static short Nuvari_Counter_Start(short deviceId, byte channel, byte mode)
        {
            return Table.Value.CounterStart(deviceId, channel, mode);
        }
        public static short Nuvari_Counter_Stop(short deviceId, byte channel)
        {
            return Table.Value.CounterStop(deviceId, channel);
        }
        public static short Nuvari_Status_Read(short deviceId, byte channel, out byte status)
        {
            return Table.Value.StatusRead(deviceId, channel, out status);
        }
        public static short Nuvari_Counter_Read(short deviceId, byte channel,
                                                out int firstValue, out int secondValue)
        {
            return Table.Value.CounterRead(deviceId, channel, out firstValue, out secondValue);
        }
        public static short Nuvari_Fifo_Cnt(short deviceId, byte channel, out short count)
        {
            return Table.Value.FifoCnt(deviceId, channel, out count);
        }
        public static short Nuvari_Fifo_Read(short deviceId, byte channel, ref short count,
                                             int[] firstValues, int[] secondValues)
        {
            return Table.Value.FifoRead(deviceId, channel, ref count, firstValues, secondValues);
        }

        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        delegate short DeviceOpenCall(short deviceId);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        delegate void DeviceCloseCall(short deviceId);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        delegate short CycleSetCall(short deviceId, byte channel, int cycle);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        delegate short CounterStartCall(short deviceId, byte channel, byte mode);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        delegate short CounterStopCall(short deviceId, byte channel);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        delegate short StatusReadCall(short deviceId, byte channel, out byte status);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        delegate short CounterReadCall(short deviceId, byte channel, out int firstValue,
                                       out int secondValue);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        delegate short FifoCntCall(short deviceId, byte channel, out short count);
        [UnmanagedFunctionPointer(CallingConvention.Winapi)]
        delegate short FifoReadCall(short deviceId, byte channel, ref short count,
                                    [Out] int[] firstValues, [Out] int[] secondValues);

        // The functions, found once; a library that cannot be loaded is reported by
        // every call with the same DllNotFoundException.
        static readonly Lazy<Functions> Table = new Lazy<Functions>(() => new Functions());

        sealed class Functions
        {
            internal readonly DeviceOpenCall DeviceOpen = Library.Function<DeviceOpenCall>("Nuvari_Device_Open");
            internal readonly DeviceCloseCall DeviceClose = Library.Function<DeviceCloseCall>("Nuvari_Device_Close");
            internal readonly CycleSetCall CycleSet = Library.Function<CycleSetCall>("Nuvari_Cycle_Set");
            internal readonly CounterStartCall CounterStart = Library.Function<CounterStartCall>("Nuvari_Counter_Start");
            internal readonly CounterStopCall CounterStop = Library.Function<CounterStopCall>("Nuvari_Counter_Stop");
            internal readonly StatusReadCall StatusRead = Library.Function<StatusReadCall>("Nuvari_Status_Read");
            internal readonly CounterReadCall CounterRead = Library.Function<CounterReadCall>("Nuvari_Counter_Read");
            internal readonly FifoCntCall FifoCnt = Library.Function<FifoCntCall>("Nuvari_Fifo_Cnt");
            internal readonly FifoReadCall FifoRead = Library.Function<FifoReadCall>("Nuvari_Fifo_Read");
        }
    }

    /// <summary>Finds and loads the native library, with no file for the user to write:
    /// DllImport cannot, as Mono looks for "NUVARI" as libNUVARI.so. Looked at in order:
    /// the file or folder that NUVARI_LIBRARY names, alone when it is set; else the program's
    /// own folder (on Windows first its x64 or x86 folder, <see cref="NativeLibraryFace"/>),
    /// then the system's search (on Windows the loader's, which takes PATH; on Linux
    /// LD_LIBRARY_PATH, the ld.so cache and the system's folders).</summary>
    public static class Library
    {
        public const string EnvironmentVariable = "NUVARI_LIBRARY";

        static readonly bool IsWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        static readonly Lazy<IntPtr> Handle = new Lazy<IntPtr>(Load);

        /// <summary>The library's file names on this system, in the order they are tried.</summary>
        public static string[] FileNames()
        {
            if (IsWindows)
            {
                return new[] { "NUVARI.dll" };
            }
            return new[] { "libnuvari.so.1", "libnuvari.so" };
        }

        /// <summary>The places looked at, in order, for NUVARI_LIBRARY's value `chosen`.</summary>
        internal static List<string> Places(string chosen)
        {
            var places = new List<string>();
            if (!string.IsNullOrEmpty(chosen))
            {
                if (!Directory.Exists(chosen))
                {
                    places.Add(chosen);
                    return places;
                }
                foreach (string name in FileNames())
                {
                    places.Add(Path.Combine(chosen, name));
                }
                return places;
            }
            string own = AppDomain.CurrentDomain.BaseDirectory;
            if (IsWindows)
            {
                places.Add(NativeLibraryFace.DllPath(own, Environment.Is64BitProcess));
            }
            foreach (string name in FileNames())
            {
                places.Add(Path.Combine(own, name));
            }
            places.AddRange(FileNames());
            return places;
        }

        internal static T Function<T>(string name) where T : class
        {
            IntPtr address = IsWindows ? Kernel32.GetProcAddress(Handle.Value, name)
                                       : Dl.dlsym(Handle.Value, name);
            if (address == IntPtr.Zero)
            {
                throw new EntryPointNotFoundException(name + " is not in the NUVARI library");
            }
            return (T)(object)Marshal.GetDelegateForFunctionPointer(address, typeof(T));
        }

        static IntPtr Load()
        {
            var tried = new StringBuilder();
            foreach (string place in Places(Environment.GetEnvironmentVariable(EnvironmentVariable)))
            {
                string reason;
                if (Path.IsPathRooted(place) && !File.Exists(place))
                {
                    reason = "no such file";
                }
                else
                {
                    IntPtr handle = Open(place, out reason);
                    if (handle != IntPtr.Zero)
                    {
                        return handle;
                    }
                }
                tried.Append("\n  ").Append(place).Append(": ").Append(reason);
            }
            string remedy = IsWindows
                ? "put the NUVARI.dll of the program's bitness in its x64 or x86 folder, or on PATH"
                : "add the install's lib folder to LD_LIBRARY_PATH, or install to a prefix the system " +
                  "searches and run ldconfig";
            throw new DllNotFoundException("cannot load the NUVARI library; looked at:" + tried + "\n" +
                                           remedy + ", or set " + EnvironmentVariable + " to its path");
        }

        static IntPtr Open(string place, out string reason)
        {
            reason = null;
            IntPtr handle;
            if (IsWindows)
            {
                handle = Kernel32.LoadLibraryW(place);
                if (handle == IntPtr.Zero)
                {
                    reason = "error " + Marshal.GetLastWin32Error();
                }
            }
            else
            {
                handle = Dl.dlopen(place, Dl.RTLD_NOW);
                if (handle == IntPtr.Zero)
                {
                    reason = Marshal.PtrToStringAnsi(Dl.dlerror());
                }
            }
            return handle;
        }

        static class Kernel32
        {
            [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
            internal static extern IntPtr LoadLibraryW(string path);
            [DllImport("kernel32", CharSet = CharSet.Ansi, ExactSpelling = true)]
            internal static extern IntPtr GetProcAddress(IntPtr module, string name);
        }

        static class Dl
        {
            internal const int RTLD_NOW = 2;
            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlopen(string path, int flags);
            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlsym(IntPtr handle, string name);
            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlerror();
        }
    }

    /// <summary>What each status means and what to do: the table of nuvari_status.h.
    /// "{id}" stands where the call's device ID goes.</summary>
    public static class StatusText
    {
        static readonly string Ranges = "channels are 0 to " + Limits.ChannelMax + ", modes 0 to " +
            Limits.ModeMax + ", cycles " + Limits.CycleMin + " to " + Limits.CycleMax +
            ", FIFO counts 1 to " + Limits.FifoReadMax;

        /// <summary>Code to (name, meaning, remedy).</summary>
        public static readonly IDictionary<int, string[]> Table = new Dictionary<int, string[]>
        {
            { 0, new[] { "Ok", "done", "" } },
            { 1, new[] { "IdOutOfRange",
                         "device ID {id} is out of range: units have IDs 0 to " + Limits.DeviceIdMax,
                         "pass the ID the unit reports" } },
            { 3, new[] { "AlreadyOpen", "unit {id} is already open in this process",
                         "close it before opening it again" } },
            { 4, new[] { "TooManyDevices", "more than four units are plugged in",
                         "unplug the ones you do not need and try again" } },
            { 5, new[] { "OpenFailed", "unit {id} answered but could not be opened",
                         "another program may be using it, or it is not bound to WinUSB: close " +
                         "that program or replug the unit, then try again" } },
            { 6, new[] { "DeviceNotFound", "no unit answers with ID {id}",
                         "check that it is plugged in and not open in another program" } },
            { 7, new[] { "NotOpen", "unit {id} is not open", "open it first" } },
            { 8, new[] { "ParamOutOfRange", "a value is out of range for unit {id}",
                         Ranges + "; nothing was sent" } },
            { 9, new[] { "TransferFailed",
                         "a transfer to or from unit {id} failed or timed out (bound: " +
                         Limits.TransferTimeoutMs + " ms)",
                         "the unit stays open: check the cable, replug the unit and try again" } },
        };
    }

    /// <summary>A channel's two current values, each 0 to 65535.</summary>
    public struct Reading
    {
        public readonly int First;
        public readonly int Second;
        public Reading(int first, int second) { First = first; Second = second; }
        public override string ToString() { return First + " " + Second; }
    }

    /// <summary>One FIFO entry: its two values, each 0 to 65535.</summary>
    public struct FifoEntry
    {
        public readonly int First;
        public readonly int Second;
        public FifoEntry(int first, int second) { First = first; Second = second; }
        public override string ToString() { return First + " " + Second; }
    }

    /// <summary>A call returned a status other than Ok (or an argument was refused before
    /// it). The message names the call, the unit and, when refused here, the argument.</summary>
    public class NuvariException : Exception
    {
        /// <summary>The status code.</summary>
        public Status Code { get; private set; }
        /// <summary>The call as made, e.g. "Nuvari_Cycle_Set(unit 0, channel 1, cycle 0)".</summary>
        public string Call { get; private set; }
        /// <summary>The device ID of the call.</summary>
        public int DeviceId { get; private set; }

        public NuvariException(Status code, string call, int deviceId, string detail)
            : base(Text(code, call, deviceId, detail))
        {
            Code = code;
            Call = call;
            DeviceId = deviceId;
        }

        /// <summary>What happened beside the failure, said after its text.</summary>
        internal string Note;

        public override string Message
        {
            get { return Note == null ? base.Message : base.Message + "; " + Note; }
        }

        /// <summary>For a status of a library beside this one, which names and explains it.</summary>
        protected NuvariException(Status code, string call, int deviceId, string name, string meaning)
            : base(call + ": " + name + ": " + meaning)
        {
            Code = code;
            Call = call;
            DeviceId = deviceId;
        }

        static string Text(Status code, string call, int deviceId, string detail)
        {
            string[] text;
            if (!StatusText.Table.TryGetValue((int)code, out text))
            {
                return call + ": status " + (int)code + ", which this binding does not know";
            }
            string head = call + ": " + text[0] + " (" + (int)code + "): ";
            if (detail != null)
            {
                return head + detail;
            }
            string meaning = text[1].Replace("{id}", deviceId.ToString());
            return head + meaning + (text[2].Length > 0 ? "; " + text[2] : "");
        }

        /// <summary>The exception class of `code`.</summary>
        public static NuvariException For(Status code, string call, int deviceId)
        {
            switch (code)
            {
                case Status.IdOutOfRange: return new IdOutOfRangeException(call, deviceId, null);
                case Status.AlreadyOpen: return new AlreadyOpenException(call, deviceId);
                case Status.TooManyDevices: return new TooManyDevicesException(call, deviceId);
                case Status.OpenFailed: return new OpenFailedException(call, deviceId);
                case Status.DeviceNotFound: return new DeviceNotFoundException(call, deviceId);
                case Status.NotOpen: return new NotOpenException(call, deviceId, null);
                case Status.ParamOutOfRange: return new ParamOutOfRangeException(call, deviceId, null);
                case Status.TransferFailed:
                    return new TransferFailedException(call, deviceId, new FifoEntry[0]);
                default: return new NuvariException(code, call, deviceId, null);
            }
        }
    }

    public class IdOutOfRangeException : NuvariException
    {
        public IdOutOfRangeException(string call, int deviceId, string detail)
            : base(Status.IdOutOfRange, call, deviceId, detail) { }
    }

    public class AlreadyOpenException : NuvariException
    {
        public AlreadyOpenException(string call, int deviceId)
            : base(Status.AlreadyOpen, call, deviceId, null) { }
    }

    public class TooManyDevicesException : NuvariException
    {
        public TooManyDevicesException(string call, int deviceId)
            : base(Status.TooManyDevices, call, deviceId, null) { }
    }

    public class OpenFailedException : NuvariException
    {
        public OpenFailedException(string call, int deviceId)
            : base(Status.OpenFailed, call, deviceId, null) { }
    }

    public class DeviceNotFoundException : NuvariException
    {
        public DeviceNotFoundException(string call, int deviceId)
            : base(Status.DeviceNotFound, call, deviceId, null) { }
    }

    public class NotOpenException : NuvariException
    {
        public NotOpenException(string call, int deviceId, string detail)
            : base(Status.NotOpen, call, deviceId, detail) { }
    }

    public class ParamOutOfRangeException : NuvariException
    {
        public ParamOutOfRangeException(string call, int deviceId, string detail)
            : base(Status.ParamOutOfRange, call, deviceId, detail) { }
    }

    /// <summary>A transfer failed or timed out; the unit stays open. After a failed FIFO
    /// read, Entries holds the entries that arrived before the failure.</summary>
    public class TransferFailedException : NuvariException
    {
        public FifoEntry[] Entries { get; private set; }
        public TransferFailedException(string call, int deviceId, FifoEntry[] entries)
            : base(Status.TransferFailed, call, deviceId, null)
        {
            Entries = entries;
        }
    }

    /// <summary>One open unit, opened by the device ID it reports. Dispose (or Close)
    /// closes it; a Unit collected while open closes too. Closing stops the channels
    /// this Unit started (Channel.Start) and did not stop, so that none is left running;
    /// a channel someone else started (another program, an acquisition) is left as it is.</summary>
    public sealed class Unit : IDisposable
    {
        readonly short id;
        bool open;
        // The channels started here and not stopped since (bit i: channel i).
        internal int Started;

        /// <summary>Opens the connected unit that reports `deviceId` (0 to 3).</summary>
        public Unit(int deviceId)
        {
            string call = Calls.Text("Nuvari_Device_Open", deviceId);
            Calls.Check(deviceId, 0, Limits.DeviceIdMax, "device ID", call, deviceId, true);
            id = (short)deviceId;
            Calls.Throw(NativeMethods.Nuvari_Device_Open(id), call, deviceId);
            open = true;
            var channels = new Channel[Limits.ChannelMax + 1];
            for (int i = 0; i < channels.Length; ++i)
            {
                channels[i] = new Channel(this, i);
            }
            Channels = new ReadOnlyCollection<Channel>(channels);
        }

        ~Unit()
        {
            try { Close(); }
            catch (NuvariException) { } // nowhere to throw to from the finalizer
        }

        /// <summary>The device ID the unit was opened by.</summary>
        public int Id { get { return id; } }
        /// <summary>Whether the unit is still open.</summary>
        public bool IsOpen { get { return open; } }
        /// <summary>The unit's three channels, by index.</summary>
        public IList<Channel> Channels { get; private set; }

        /// <summary>Channel `index` (0 to 2); another index fails at its first call.</summary>
        public Channel ChannelAt(int index) { return new Channel(this, index); }

        /// <summary>Stops the channels this Unit started and did not stop, then closes the
        /// unit; later calls throw NotOpenException. Safe to repeat. The unit is closed
        /// even when a stop fails; the first failure is thrown then (not from the
        /// finalizer), its message naming the channels that may still run.</summary>
        public void Close()
        {
            if (!open)
            {
                return;
            }
            NuvariException failed = null;
            var left = new List<string>();
            for (int channel = 0; channel <= Limits.ChannelMax; ++channel)
            {
                if ((Started & (1 << channel)) == 0) continue;
                var status = (Status)NativeMethods.Nuvari_Counter_Stop(id, (byte)channel);
                if (status != Status.Ok)
                {
                    left.Add(channel.ToString());
                    failed = failed ?? NuvariException.For(status, Calls.Text("Nuvari_Counter_Stop", id,
                                                                              "channel", channel), id);
                }
            }
            Started = 0;
            open = false;
            NativeMethods.Nuvari_Device_Close(id);
            GC.SuppressFinalize(this);
            if (failed != null)
            {
                failed.Note = "the unit was closed with channel(s) " + string.Join(", ", left) +
                              " perhaps still running";
                throw failed;
            }
        }

        public void Dispose() { Close(); }

        public override string ToString() { return "Unit " + id + (open ? " (open)" : " (closed)"); }

        /// <summary>The device IDs of the units that answer, lowest first, each found by an
        /// open and a close (as the tool's `list`); a unit this process holds counts, one
        /// that answers but cannot be opened does not.</summary>
        public static int[] List()
        {
            var found = new List<int>();
            for (short deviceId = 0; deviceId <= Limits.DeviceIdMax; ++deviceId)
            {
                var status = (Status)NativeMethods.Nuvari_Device_Open(deviceId);
                if (status == Status.Ok)
                {
                    NativeMethods.Nuvari_Device_Close(deviceId);
                    found.Add(deviceId);
                }
                else if (status == Status.AlreadyOpen)
                {
                    found.Add(deviceId);
                }
                else if (status != Status.DeviceNotFound && status != Status.OpenFailed)
                {
                    throw NuvariException.For(status, Calls.Text("Nuvari_Device_Open", deviceId),
                                              deviceId);
                }
            }
            return found.ToArray();
        }
    }

    /// <summary>Channel `Index` of a unit: the seven command functions.</summary>
    public sealed class Channel
    {
        internal Channel(Unit unit, int index) { Unit = unit; Index = index; }

        public Unit Unit { get; private set; }
        public int Index { get; private set; }

        /// <summary>Sets the cycle, 1 to 65536.</summary>
        public void SetCycle(int cycle)
        {
            string call = Calls.Text("Nuvari_Cycle_Set", Unit.Id, "channel", Index, "cycle", cycle);
            byte channel = Prepare(call);
            Calls.Check(cycle, Limits.CycleMin, Limits.CycleMax, "cycle", call, Unit.Id, false);
            Calls.Throw(NativeMethods.Nuvari_Cycle_Set((short)Unit.Id, channel, cycle), call, Unit.Id);
        }

        /// <summary>Sends the mode, then starts the channel.</summary>
        public void Start(Mode mode) { Start((int)mode); }

        /// <summary>Sends the mode (0 to 2), then starts the channel.</summary>
        public void Start(int mode)
        {
            string call = Calls.Text("Nuvari_Counter_Start", Unit.Id, "channel", Index, "mode", mode);
            byte channel = Prepare(call);
            Calls.Check(mode, 0, Limits.ModeMax, "mode", call, Unit.Id, false);
            Calls.Throw(NativeMethods.Nuvari_Counter_Start((short)Unit.Id, channel, (byte)mode),
                        call, Unit.Id);
            Unit.Started |= 1 << channel;
        }

        /// <summary>Stops the channel.</summary>
        public void Stop()
        {
            string call = Calls.Text("Nuvari_Counter_Stop", Unit.Id, "channel", Index);
            byte channel = Prepare(call);
            Calls.Throw(NativeMethods.Nuvari_Counter_Stop((short)Unit.Id, channel), call, Unit.Id);
            Unit.Started &= ~(1 << channel);
        }

        /// <summary>The channel's status bit.</summary>
        public bool Status()
        {
            string call = Calls.Text("Nuvari_Status_Read", Unit.Id, "channel", Index);
            byte status;
            Calls.Throw(NativeMethods.Nuvari_Status_Read((short)Unit.Id, Prepare(call), out status),
                        call, Unit.Id);
            return status != 0;
        }

        /// <summary>The two current values.</summary>
        public Reading Read()
        {
            string call = Calls.Text("Nuvari_Counter_Read", Unit.Id, "channel", Index);
            int first, second;
            Calls.Throw(NativeMethods.Nuvari_Counter_Read((short)Unit.Id, Prepare(call), out first,
                                                          out second), call, Unit.Id);
            return new Reading(first, second);
        }

        /// <summary>Entries the FIFO holds, 0 to 512.</summary>
        public int FifoCount()
        {
            string call = Calls.Text("Nuvari_Fifo_Cnt", Unit.Id, "channel", Index);
            short count;
            Calls.Throw(NativeMethods.Nuvari_Fifo_Cnt((short)Unit.Id, Prepare(call), out count),
                        call, Unit.Id);
            return count;
        }

        /// <summary>Reads up to n (1 to 512) entries, oldest first; fewer when the FIFO held
        /// fewer. A TransferFailedException carries the entries that arrived.</summary>
        public FifoEntry[] FifoRead(int n = Limits.FifoReadMax)
        {
            string call = Calls.Text("Nuvari_Fifo_Read", Unit.Id, "channel", Index, "count", n);
            byte channel = Prepare(call);
            Calls.Check(n, 1, Limits.FifoReadMax, "count", call, Unit.Id, false);
            var first = new int[n];
            var second = new int[n];
            short count = (short)n;
            var status = (Nuvari.Status)NativeMethods.Nuvari_Fifo_Read((short)Unit.Id, channel,
                                                                       ref count, first, second);
            if (status != Nuvari.Status.Ok && status != Nuvari.Status.TransferFailed)
            {
                throw NuvariException.For(status, call, Unit.Id);
            }
            // After a failed count query the count stays as asked, with nothing stored;
            // after a failed chunk it says how many entries arrived.
            int delivered = status == Nuvari.Status.Ok || count < n ? count : 0;
            var entries = new FifoEntry[delivered];
            for (int i = 0; i < delivered; ++i)
            {
                entries[i] = new FifoEntry(first[i], second[i]);
            }
            if (status == Nuvari.Status.TransferFailed)
            {
                throw new TransferFailedException(call, Unit.Id, entries);
            }
            return entries;
        }

        // The channel as the C type; NotOpen for a closed unit (whose ID another Unit may
        // hold by now), before any argument is looked at.
        byte Prepare(string call)
        {
            if (!Unit.IsOpen)
            {
                throw new NotOpenException(call, Unit.Id, "this Unit is closed");
            }
            Calls.Check(Index, 0, Limits.ChannelMax, "channel", call, Unit.Id, false);
            return (byte)Index;
        }
    }

    static class Calls
    {
        // "Nuvari_Cycle_Set(unit 0, channel 1, cycle 100)" from the function, the ID and
        // name-value pairs.
        internal static string Text(string function, int deviceId, params object[] arguments)
        {
            var text = new StringBuilder(function).Append("(unit ").Append(deviceId);
            for (int i = 0; i + 1 < arguments.Length; i += 2)
            {
                text.Append(", ").Append(arguments[i]).Append(' ').Append(arguments[i + 1]);
            }
            return text.Append(')').ToString();
        }

        // Refuses a value outside low..high before it is narrowed to its C type.
        internal static void Check(int value, int low, int high, string name, string call,
                                   int deviceId, bool isDeviceId)
        {
            if (value >= low && value <= high)
            {
                return;
            }
            string detail = name + " " + value + " is out of range " + low + " to " + high;
            if (isDeviceId)
            {
                throw new IdOutOfRangeException(call, deviceId, detail);
            }
            throw new ParamOutOfRangeException(call, deviceId, detail);
        }

        internal static void Throw(short status, string call, int deviceId)
        {
            if (status != (short)Nuvari.Status.Ok)
            {
                throw NuvariException.For((Nuvari.Status)status, call, deviceId);
            }
        }
    }
}
