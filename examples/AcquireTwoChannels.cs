// Records two channels for a few seconds (the first argument, 2 by default)
// with the acquisition library: unit 0 channel 0 sampling every 10 cycles
// (mode 1) and unit 1 channel 1 counting freely (mode 0, read every 10 ms).
// Prints every event and a line a second of entries, then the totals. A time
// base of 1 ms a cycle step (the simulated units') gives sample times.
//
//     mcs AcquireTwoChannels.cs Nuvari.cs NuvariAcquire.cs && mono AcquireTwoChannels.exe 3
using System;
using System.Globalization;

static class AcquireTwoChannels
{
    static int Main(string[] args)
    {
        double seconds = args.Length > 0 ? double.Parse(args[0], CultureInfo.InvariantCulture) : 2.0;
        var channels = new[] { new Nuvari.ChannelSpec(0, 0, Nuvari.Mode.PeriodicSampling, 10),
                               new Nuvari.ChannelSpec(1, 1, Nuvari.Mode.FreeCounting) };
        var options = new Nuvari.AcquisitionOptions { Duration = TimeSpan.FromSeconds(seconds), TimeBase = 0.001 };
        long[] counts = { 0, 0 };
        long began = 0, shown = 0;
        ulong delivered, dropped;
        int left;
        using (var acq = new Nuvari.Acquisition(channels, options))
        {
            foreach (Nuvari.StreamItem item in acq)
            {
                var e = item as Nuvari.AcquisitionEvent;
                if (e != null)
                {
                    if (began == 0) began = e.MonoNs;
                    Console.WriteLine("{0,8:F3} s  {1}", (e.MonoNs - began) / 1e9, e);
                    continue;
                }
                Nuvari.Sample[] samples = ((Nuvari.SampleBlock)item).Samples;
                foreach (Nuvari.Sample s in samples) ++counts[s.Unit == 0 ? 0 : 1];
                Nuvari.Sample last = samples[samples.Length - 1];
                if (last.MonoNs - shown >= 1000000000)
                {
                    shown = last.MonoNs;
                    Console.WriteLine("{0,8:F3} s  unit {1} channel {2}: {3} {4} (index {5})",
                                      (last.MonoNs - began) / 1e9, last.Unit, last.Channel, last.First,
                                      last.Second, last.SampleIndex);
                }
            }
            acq.Totals(out delivered, out dropped);
            left = acq.LeftRunning;
        }
        Console.WriteLine("recorded {0} + {1} entries ({2} dropped), {3} channels left running",
                          counts[0], counts[1], dropped, left);
        return left == 0 && delivered > 0 ? 0 : 1;
    }
}
