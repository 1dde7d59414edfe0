// Non-ASCII identifiers in module, type, function and method names
// (punycode in v0 names, `$u..$` escapes in legacy names).
#![allow(dead_code, non_snake_case, non_camel_case_types, uncommon_codepoints, mixed_script_confusables, confusable_idents, clippy::all)]

use std::hint::black_box;

pub mod grüße {
    use std::hint::black_box;

    pub struct Straße<T>(pub T);

    impl<T: Copy> Straße<T> {
        #[inline(never)]
        pub fn größe(&self) -> T {
            black_box(self.0)
        }
    }

    #[inline(never)]
    pub fn münchen(x: u8) -> u8 {
        black_box(x + 1)
    }

    pub mod köln {
        #[inline(never)]
        pub fn dom<T: Default>() -> T {
            std::hint::black_box(T::default())
        }
    }
}

pub mod 東京 {
    use std::hint::black_box;

    pub struct 駅;

    pub trait 名前 {
        fn 名前(&self) -> &'static str;
    }

    impl 名前 for 駅 {
        #[inline(never)]
        fn 名前(&self) -> &'static str {
            black_box("駅")
        }
    }

    #[inline(never)]
    pub fn 関数<T>(t: T) -> T {
        black_box(t)
    }
}

pub mod ελληνικά {
    #[inline(never)]
    pub fn Ωμέγα() -> u32 {
        std::hint::black_box(24)
    }
}

pub mod кириллица {
    pub struct Медведь {
        pub сила: u32,
    }

    impl Медведь {
        #[inline(never)]
        pub fn рычать(&self) -> u32 {
            std::hint::black_box(self.сила)
        }
    }
}

#[inline(never)]
pub fn naïve_café(s: &str) -> usize {
    black_box(s.len())
}

#[inline(never)]
pub fn ascii_then_ü_tail() -> u8 {
    black_box(0xfc)
}

#[inline(never)]
pub fn _ünderscore_lead() -> u8 {
    black_box(1)
}

#[inline(never)]
pub fn ünïcödé_generic<Ä: Clone>(a: &Ä) -> Ä {
    black_box(a.clone())
}

pub fn main() {
    black_box(grüße::Straße(3u16).größe());
    black_box(grüße::münchen(1));
    black_box(grüße::köln::dom::<String>());
    black_box(grüße::köln::dom::<grüße::Straße<u8>>().0);
    use 東京::名前;
    black_box(東京::駅.名前());
    black_box(東京::関数(東京::駅));
    black_box(東京::関数(grüße::Straße('ü')));
    black_box(ελληνικά::Ωμέγα());
    black_box(кириллица::Медведь { сила: 3 }.рычать());
    black_box(naïve_café("café"));
    black_box(ascii_then_ü_tail());
    black_box(_ünderscore_lead());
    black_box(ünïcödé_generic(&grüße::Straße(1i8)));
}

impl Default for grüße::Straße<u8> {
    fn default() -> Self {
        grüße::Straße(0)
    }
}

impl Clone for grüße::Straße<i8> {
    #[inline(never)]
    fn clone(&self) -> Self {
        grüße::Straße(black_box(self.0))
    }
}
